// fuzz-libs: qsxauthorization
// The agent protocol from both ends. The agent reads authd's prompts (the reply of the agent's long
// poll: an array of {"id", "right", "prompt", "uid", "pid", "attempt"}); authd reads the agent's answer
// ({"id", "user", "password"} or {"id", "cancel": true}). A message arrives as an IPC envelope or, for a
// readable corpus, a property list: an array is read as prompts, a dictionary as an answer. Whatever
// decodes must encode to a message that decodes to the same thing, and credentials stay within the
// limit authd sets.
#include "fuzz/FuzzSupport.h"
#include "platform/services/authorization/AuthorizationProtocol.h"

using namespace qsx;
using namespace qsx::authorization;

namespace {

bool samePrompt(const AgentRequest& a, const AgentRequest& b)
{
    return a.id == b.id && a.right == b.right && a.prompt == b.prompt && a.requesterUid == b.requesterUid
        && a.requesterPid == b.requesterPid && a.attempt == b.attempt;
}

void checkPrompts(const Array& prompts)
{
    for (const Value& message : prompts) {
        const Dictionary* d = message.dictionary();
        if (!d)
            continue;
        auto prompt = decodeAgentRequest(*d);
        if (!prompt)
            continue;
        auto again = decodeAgentRequest(encodeAgentRequest(*prompt));
        if (!again || !samePrompt(*prompt, *again))
            fuzz::broken("a prompt does not read back as itself", prompt->right);
    }
}

void checkAnswer(const Dictionary& answer)
{
    auto decoded = decodeRequest(AgentAnswerMethod {}, std::optional<Dictionary>(answer));
    if (auto* status = std::get_if<OSStatus>(&decoded)) {
        if (*status != errAuthorizationInternal)
            fuzz::broken("a malformed answer was refused with a status other than errAuthorizationInternal");
        return;
    }
    const auto& request = std::get<AuthorizationRequest>(decoded);
    if (request.method != AuthorizationRequest::Method::AgentAnswer)
        fuzz::broken("an answer decoded as another request");
    const AgentAnswer& a = request.answer;
    if (a.cancelled && (!a.user.empty() || !a.password.empty()))
        fuzz::broken("a cancel carries credentials");
    if (a.user.size() > kMaxCredentialLength || a.password.size() > kMaxCredentialLength)
        fuzz::broken("credentials beyond the limit were accepted");
    auto again = decodeRequest(AgentAnswerMethod {}, std::optional<Dictionary>(encodeAgentAnswer(request.answerId, a)));
    const auto* back = std::get_if<AuthorizationRequest>(&again);
    if (!back || back->answerId != request.answerId || back->answer.cancelled != a.cancelled || back->answer.user != a.user
        || back->answer.password != a.password)
        fuzz::broken("an answer does not read back as itself");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::forEachMessage({ data, size }, [](const Value& message) {
        if (const Array* prompts = message.array())
            checkPrompts(*prompts);
        if (const Dictionary* answer = message.dictionary())
            checkAnswer(*answer);
    });
    return 0;
}
