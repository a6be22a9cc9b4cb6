/*
 * Decides whether callers may hold named rights, and keeps the database of rules behind those
 * decisions. connect() gives a caller a HostClient, whose handles name references; several
 * references can share one Record of grants, and an external form leads another client to the same
 * Record. Copying rights first evaluates each one against its rule, asking the accounts and
 * perhaps an agent, and only then writes the grants down. The host and its clients share one
 * State, whose mutex guards records, forms, agents and the database.
 */
#include "platform/services/authorization/AuthorizationHost.h"

#include "platform/core/Clock.h"
#include "platform/core/Files.h"
#include "platform/core/Log.h"
#include "platform/core/PathMapper.h"
#include "platform/core/PropertyList.h"
#include "platform/services/authorization/SecRandom.h"

#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

namespace qsx::authorization {

namespace {

const Logger& log()
{
    static const Logger logger("com.qsx.platform.authorization", "host");
    return logger;
}

using FormBytes = std::array<std::uint8_t, kAuthorizationExternalFormLength>;

constexpr AuthorizationFlags kKnownFlags = kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights
    | kAuthorizationFlagPartialRights | kAuthorizationFlagDestroyRights | kAuthorizationFlagPreAuthorize;
// A client holding more references than this is leaking them or attacking authd.
constexpr std::size_t kMaxReferencesPerClient = 4096;
constexpr int kDefaultTries = 3;
// Upper limit for a rule's "tries", and also the number of agent request ids set aside for each
// question; evaluate() relies on both being the same number.
constexpr int kMaxTries = 10;

// Rights the database does not define, and the config.* rights that guard database changes.
Dictionary defaultRule()
{
    // The timeout of 0 makes a grant useless to later copies, so each copy asks for an
    // administrator's credentials again.
    return Dictionary { { "class", Value("user") }, { "group", Value("admin") }, { "shared", Value(false) }, { "timeout", Value(0) } };
}

// The rules a right may name under "rule" instead of a class of its own, as a Mac's database has them.
// "authenticate-admin" asks every reference again but keeps the grant of one for 30 seconds, so that
// a daemon checking the right on a form made from it finds it granted.
std::optional<Dictionary> namedRule(const std::string& name)
{
    if (name == "allow")
        return Dictionary { { "class", Value("allow") } };
    if (name == "deny")
        return Dictionary { { "class", Value("deny") } };
    if (name == "authenticate-admin")
        return Dictionary { { "class", Value("user") }, { "group", Value("admin") }, { "shared", Value(false) },
            { "timeout", Value(30) } };
    // An unknown name gives nothing, which evaluateNamedRules() turns into a denial.
    return std::nullopt;
}
// Rules naming rules naming rules: deeper than this is a loop.
constexpr int kMaxRuleDepth = 4;

std::string itemText(const AuthorizationItem& item)
{
    // The value may or may not carry a terminating NUL, so the text is cut at the first one: the
    // bytes "Hi", NUL, "x" give "Hi".
    std::string text(item.value.begin(), item.value.end());
    if (auto nul = text.find('\0'); nul != std::string::npos)
        text.resize(nul);
    return text;
}

// What references have in common. It lives as long as some Reference holds it; grants, form and
// destroyed change only under State::mutex, not under a client's own mutex.
struct Record {
    // The uid that allow-root, shared credentials and database changes are judged by, even when
    // another client uses the record through a form.
    uid_t creatorUid = 0;
    pid_t creatorPid = 0;
    std::map<std::string, std::uint64_t> grants; // right → monotonic nanoseconds of the grant
    // Made on the first request for a form and handed out again on later ones.
    std::optional<FormBytes> form;
    // Stays set, so that the other references to this record fail with errAuthorizationInvalidRef
    // instead of going on with an empty set of grants.
    bool destroyed = false;
};

// A copy of this keeps the record alive, so work under way survives a free() of the handle it came
// from.
struct Reference {
    std::shared_ptr<Record> record;
    // A reference made from a form can use the grants on the record, but evaluate() does not ask
    // an agent for it.
    bool fromForm = false;
};

} // namespace

struct AuthorizationHost::State : std::enable_shared_from_this<AuthorizationHost::State> {
    // Set once by the host's constructor and called without the mutex held, so directory lookups
    // do not hold up other clients.
    std::shared_ptr<AuthorizationAccounts> accounts;

    mutable std::mutex mutex;
    std::shared_ptr<AuthorizationAgent> agent;                       // for callers outside every session
    std::map<uid_t, std::shared_ptr<AuthorizationAgent>> sessionAgents; // by the session's user
    // Finds the record for a form's bytes. The pointers are weak so that a form alone does not
    // keep rights alive; expired entries stay until makeExternalForm() sweeps them.
    std::map<FormBytes, std::weak_ptr<Record>> forms;
    struct SharedCredential {
        // The user whose password was accepted, who need not be the creator the entry is filed
        // under.
        uid_t uid;
        std::uint64_t time;
    };
    std::map<uid_t, SharedCredential> sharedCredentials; // by creator uid
    Dictionary rights;
    std::uint64_t nextAgentRequest = 1;

    // ---- the database ------------------------------------------------------------------------------

    void load()
    {
        // The seed goes in first, so each early return below leaves a usable set. No lock is taken
        // because the constructor calls this before any client can share the State.
        rights = Dictionary { { kConsoleLoginRight, seededConsoleLoginRight() } };
        auto path = PathMapper::map(kRightsDatabasePath);
        if (!path) {
            log().error("rights database unavailable: %{public}@", path.error());
            return;
        }
        auto bytes = readFile(*path);
        if (!bytes) {
            // Only a missing file is replaced by the seed. After another read error the file may
            // still hold definitions, so it is not written over here.
            if (!isPosixError(bytes.error(), DarwinErrno::kENOENT)) {
                log().error("cannot read the rights database: %{public}@", bytes.error());
                return;
            }
            if (auto saved = save(rights); !saved)
                log().error("cannot create the rights database: %{public}@", saved.error());
            return;
        }
        auto plist = readPropertyList(std::span<const std::uint8_t>(*bytes));
        const Value* stored = plist ? plist->find("rights") : nullptr;
        if (!stored || !stored->dictionary()) {
            log().error("the rights database is not readable; using the seed until the next change");
            return;
        }
        // The stored set replaces the seed whole; the two are not merged, so a right absent from
        // the file is absent here too.
        rights = *stored->dictionary();
    }

    // Takes the content as an argument instead of reading `rights`, so that change() can write a
    // candidate before adopting it.
    static Result<void> save(const Dictionary& content)
    {
        QSX_TRY_ASSIGN(auto path, PathMapper::map(kRightsDatabasePath));
        QSX_TRY(files::makeFolders(files::folderOf(files::HostPath { path })));
        QSX_TRY_ASSIGN(auto bytes, writePropertyList(Value(Dictionary { { "rights", Value(content) } }), PropertyListFormat::Xml));
        return writeFileAtomically(path, std::span<const std::uint8_t>(bytes), 0644);
    }

    // Applies `change` to a copy of the rights and keeps it only if it could be written.
    OSStatus change(const std::function<void(Dictionary&)>& change)
    {
        // Held through the write as well. Otherwise two changes could start from the same copy,
        // and the later one would undo the earlier.
        std::lock_guard lock(mutex);
        Dictionary next = rights;
        change(next);
        if (auto saved = save(next); !saved) {
            log().error("cannot write the rights database: %{public}@", saved.error());
            return errAuthorizationInternal;
        }
        rights = std::move(next);
        return errAuthorizationSuccess;
    }

    // Returns a copy, so an evaluation keeps one definition throughout even if the database
    // changes while a person is typing. An entry that is not a dictionary counts as undefined.
    std::optional<Dictionary> rule(const std::string& name) const
    {
        std::lock_guard lock(mutex);
        auto it = rights.find(name);
        if (it == rights.end() || !it->second.dictionary())
            return std::nullopt;
        return *it->second.dictionary();
    }

    // ---- evaluation --------------------------------------------------------------------------------

    struct Evaluation {
        Evaluation(OSStatus s, bool g = false) : status(s), grant(g) { }
        OSStatus status = errAuthorizationDenied;
        bool grant = false; // record the right on the record (it needed credentials)
        std::optional<uid_t> sharedCredential; // remember for shared rules
    };

    // Tells whether an earlier grant on this record still satisfies the rule. With a timeout of
    // 30, a grant made at second 100 holds at 129 and no longer at 130.
    bool grantValid(const Record& record, const std::string& right, const Dictionary& rule, std::uint64_t now) const
    {
        auto it = record.grants.find(right);
        if (it == record.grants.end())
            return false;
        const Value* timeout = find(rule, "timeout");
        // Without a numeric timeout the grant lasts as long as the record keeps it.
        if (!timeout || !timeout->isNumber())
            return true;
        double seconds = timeout->doubleValue();
        // Written as a negation so that a NaN is refused along with zero and negative numbers.
        if (!(seconds > 0))
            return false;
        // The times are unsigned: without the min(), a grant stamped after `now` was read would
        // wrap round to an enormous age instead of 0.
        double age = static_cast<double>(now - std::min(now, it->second)) / 1e9;
        return age < seconds;
    }

    // Applies the same timeout rules as grantValid() to a password accepted for another reference
    // of the same creator.
    bool credentialValid(const SharedCredential& credential, const Dictionary& rule, std::uint64_t now) const
    {
        const Value* timeout = find(rule, "timeout");
        if (!timeout || !timeout->isNumber())
            return true;
        double seconds = timeout->doubleValue();
        return seconds > 0 && static_cast<double>(now - std::min(now, credential.time)) / 1e9 < seconds;
    }

    // One right for `reference`, on behalf of `caller`. Holds no lock while the agent is asked.
    Evaluation evaluate(const Reference& reference, const Caller& caller, const std::string& right, const std::string& prompt,
        AuthorizationFlags flags)
    {
        // A right without a definition falls back to the default rule, so it needs an
        // administrator and is not refused outright.
        return evaluate(reference, caller, right, prompt, flags, this->rule(right).value_or(defaultRule()), 0);
    }

    // A right defined by "rule" (the name of a rule, or an array of names) rather than by a class of its
    // own holds when every named rule holds, each evaluated as the right with that rule's definition.
    Evaluation evaluateNamedRules(const Reference& reference, const Caller& caller, const std::string& right,
        const std::string& prompt, AuthorizationFlags flags, const Value& names, int depth)
    {
        // An entry that is not a string becomes an empty name, which no rule has, so the right is
        // denied instead of the entry being passed over.
        std::vector<std::string> list;
        if (const auto* one = names.string())
            list.push_back(*one);
        else if (const auto* many = names.array())
            for (const Value& name : *many)
                list.push_back(name.string() ? *name.string() : std::string());
        // An empty list must be caught here: the loop below would find nothing to object to and
        // report success.
        if (list.empty() || depth >= kMaxRuleDepth) {
            log().error("right %{public}@ names no rule authd can evaluate", right);
            return { errAuthorizationDenied };
        }
        Evaluation result { errAuthorizationSuccess };
        for (const std::string& name : list) {
            auto named = namedRule(name);
            if (!named) {
                log().error("right %{public}@ names the rule \"%{public}@\", which authd does not know", right, name);
                return { errAuthorizationDenied };
            }
            // The right keeps its own name while the named rule supplies the definition, so its
            // grant is measured by that rule's timeout. For "authenticate-admin", a copy 20
            // seconds after the grant succeeds without a question.
            Evaluation e = evaluate(reference, caller, right, prompt, flags, *named, depth + 1);
            if (e.status != errAuthorizationSuccess)
                return e;
            // One rule that needed credentials is enough to record the right: "allow" together
            // with "authenticate-admin" leaves a grant after one accepted password.
            result.grant = result.grant || e.grant;
            if (e.sharedCredential)
                result.sharedCredential = e.sharedCredential;
        }
        return result;
    }

    // Works from the cheapest answer to the dearest: the class, then root and earlier grants, then
    // shared credentials and group membership, and last a question to the agent. The flags are
    // looked at only after the ways that need no person, so a right already held is confirmed even
    // without kAuthorizationFlagExtendRights.
    Evaluation evaluate(const Reference& reference, const Caller& caller, const std::string& right, const std::string& prompt,
        AuthorizationFlags flags, const Dictionary& rule, int depth)
    {
        const Value* classValue = find(rule, "class");
        const std::string ruleClass = classValue && classValue->string() ? *classValue->string() : std::string();
        // "rule" is followed only when the class is missing or is itself "rule"; with any other
        // class, the class decides.
        if (const Value* names = find(rule, "rule"); names && (ruleClass.empty() || ruleClass == "rule"))
            return evaluateNamedRules(reference, caller, right, prompt, flags, *names, depth);
        if (ruleClass == "allow")
            return { errAuthorizationSuccess };
        if (ruleClass == "deny")
            return { errAuthorizationDenied };
        // This also denies the seeded console login right, whose class is "evaluate-mechanisms".
        if (ruleClass != "user") {
            log().error("right %{public}@ has class \"%{public}@\", which authd does not evaluate", right, ruleClass);
            return { errAuthorizationDenied };
        }
        const Value* groupValue = find(rule, "group");
        const std::string group = groupValue && groupValue->string() ? *groupValue->string() : std::string();
        const Value* allowRoot = find(rule, "allow-root");
        const Value* shared = find(rule, "shared");
        const Value* authenticateUser = find(rule, "authenticate-user");
        // Stays valid without a lock because the caller's Reference owns the record.
        const Record& record = *reference.record;
        std::optional<uid_t> sharedUid;
        {
            std::lock_guard lock(mutex);
            if (allowRoot && allowRoot->boolValue() && record.creatorUid == 0)
                return { errAuthorizationSuccess };
            const std::uint64_t now = currentClock().monotonicNanos();
            // Returns without asking for a new grant, so use does not prolong one: granted at
            // second 0 with a timeout of 30 and used at 20, it still ends at 30.
            if (grantValid(record, right, rule, now))
                return { errAuthorizationSuccess };
            if (shared && shared->boolValue()) {
                // Filed by creator, so a second reference of the same user can profit from a
                // password given for the first.
                auto it = sharedCredentials.find(record.creatorUid);
                if (it != sharedCredentials.end() && credentialValid(it->second, rule, now))
                    sharedUid = it->second.uid;
            }
        }
        // Asked outside the lock. The membership is checked again because this rule may name
        // another group than the one the password was given for. The right is recorded on this
        // record, but the shared credential keeps its old time.
        if (sharedUid && (group.empty() || accounts->isMember(*sharedUid, group)))
            return { errAuthorizationSuccess, true };
        // With "authenticate-user" set to false, the creator's membership is enough and no
        // password is asked. A rule without a group does not qualify, as there would be nothing to
        // check.
        if (authenticateUser && !authenticateUser->boolValue() && !group.empty() && accounts->isMember(record.creatorUid, group))
            return { errAuthorizationSuccess, true };
        if (!(flags & kAuthorizationFlagExtendRights))
            return { errAuthorizationDenied };
        if (reference.fromForm) {
            // Whoever holds a form cannot answer for its creator; nobody is asked.
            log().info("right %{public}@ not held by a reference made from an external form (pid %d)", right, caller.pid);
            return { errAuthorizationDenied };
        }
        // Differs from a denial: it tells the caller that the right might be had if a person could
        // be asked.
        if (!(flags & kAuthorizationFlagInteractionAllowed))
            return { errAuthorizationInteractionNotAllowed };
        std::shared_ptr<AuthorizationAgent> asked;
        std::uint64_t requestId = 0;
        {
            std::lock_guard lock(mutex);
            // A caller in a session is served by that session's agent alone; if none is installed,
            // the question does not go to the general agent.
            if (!caller.session) {
                asked = agent;
            } else if (auto it = sessionAgents.find(*caller.session); it != sessionAgents.end()) {
                asked = it->second;
            }
            // Sets aside one id for each possible attempt: the first question owns 1 to 10 and the
            // next starts at 11, so ids of questions running side by side do not collide.
            requestId = nextAgentRequest;
            nextAgentRequest += kMaxTries;
        }
        if (!asked)
            return { errAuthorizationInteractionNotAllowed };
        const Value* triesValue = find(rule, "tries");
        // A "tries" of 10000 is cut to 10 and one of 0 raised to 1, which keeps the attempts
        // within the ids set aside above.
        int tries = triesValue && triesValue->isNumber() ? static_cast<int>(std::clamp<std::int64_t>(triesValue->int64Value(), 1, kMaxTries)) : kDefaultTries;
        for (int attempt = 1; attempt <= tries; ++attempt) {
            // `asked` is a shared_ptr of its own, so the agent outlives this call even if
            // clearAgent() removes it meanwhile.
            auto answer = asked->ask(AgentRequest { requestId + static_cast<std::uint64_t>(attempt - 1), right, prompt, caller.uid, caller.pid, attempt });
            if (!answer)
                return { errAuthorizationInternal };
            if (answer->cancelled)
                return { errAuthorizationCanceled };
            auto uid = accounts->verifyPassword(answer->user, answer->password);
            if (!uid) {
                log().info("wrong credentials for %{public}@ (attempt %d)", right, attempt);
                continue;
            }
            // A correct password of someone outside the group uses up an attempt like a wrong one,
            // and the person may try another user.
            if (!group.empty() && !accounts->isMember(*uid, group)) {
                log().info("user %{public}@ is not in group %{public}@ for %{public}@", answer->user, group, right);
                continue;
            }
            Evaluation granted { errAuthorizationSuccess, true };
            // Remembered only for shared rules; otherwise the password serves this one reference.
            if (shared && shared->boolValue())
                granted.sharedCredential = *uid;
            return granted;
        }
        return { errAuthorizationDenied };
    }

    // Works in two phases: evaluate every right without the lock, then record the results under
    // it. Nothing is stored until the set as a whole has succeeded or partial success is allowed.
    OSStatus copyRights(const Reference& reference, const Caller& caller, const AuthorizationRights& rights,
        const AuthorizationEnvironment& environment, AuthorizationFlags flags, AuthorizationRights* authorizedRights)
    {
        if (flags & ~kKnownFlags)
            return errAuthorizationInvalidFlags;
        if (rights.empty())
            return errAuthorizationInvalidSet;
        for (const auto& item : rights)
            if (item.name.empty())
                return errAuthorizationInvalidSet;
        {
            std::lock_guard lock(mutex);
            // Checked before evaluating so that nobody is asked for a password on behalf of a
            // destroyed record.
            if (reference.record->destroyed)
                return errAuthorizationInvalidRef;
        }
        std::string prompt;
        // If the environment holds several prompts, the last one is used.
        for (const auto& item : environment)
            if (item.name == kAuthorizationEnvironmentPrompt)
                prompt = itemText(item);

        // The pointers refer to items of `rights`, which the caller keeps alive for the length of
        // the call.
        std::vector<std::pair<const AuthorizationItem*, Evaluation>> results;
        for (const auto& item : rights) {
            Evaluation e = evaluate(reference, caller, item.name, prompt, flags);
            // Without the partial flag the first failure ends the call and drops the results so
            // far: if the first right was won with a password and the second is denied, neither is
            // recorded.
            if (e.status != errAuthorizationSuccess && !(flags & kAuthorizationFlagPartialRights))
                return e.status;
            results.emplace_back(&item, e);
        }
        AuthorizationRights granted;
        std::lock_guard lock(mutex);
        // Checked again because the mutex was free during the evaluation, and another reference
        // may have destroyed the record while the person was answering.
        if (reference.record->destroyed)
            return errAuthorizationInvalidRef;
        // Read after the questions, so the time a person took to answer does not count against the
        // timeout.
        const std::uint64_t now = currentClock().monotonicNanos();
        for (const auto& [item, e] : results) {
            // Reached only with the partial flag. The call still succeeds when each right failed;
            // the authorized set is then empty.
            if (e.status != errAuthorizationSuccess)
                continue;
            if (e.grant)
                reference.record->grants[item->name] = now;
            if (e.sharedCredential)
                sharedCredentials[reference.record->creatorUid] = { *e.sharedCredential, now };
            granted.push_back(AuthorizationItem { item->name, {}, 0 });
        }
        if (authorizedRights)
            *authorizedRights = std::move(granted);
        return errAuthorizationSuccess;
    }
};

// The definition load() starts from. It serves as data for rightGet(); evaluate() does not run its
// mechanisms.
Value seededConsoleLoginRight()
{
    Array mechanisms;
    for (const char* m : { "builtin:policy-banner", "loginwindow:login", "builtin:login-begin", "builtin:reset-password,privileged",
             "builtin:forward-login,privileged", "builtin:auto-login,privileged", "builtin:authenticate,privileged",
             "builtin:login-success", "loginwindow:success", "HomeDirMechanism:login,privileged", "HomeDirMechanism:status",
             "loginwindow:done" })
        mechanisms.emplace_back(m);
    return Value(Dictionary {
        { "class", Value("evaluate-mechanisms") },
        { "comment", Value("Login mechanisms of the console login window.") },
        { "mechanisms", Value(std::move(mechanisms)) },
        { "shared", Value(true) },
        { "tries", Value(10000) },
        { "version", Value(1) },
    });
}

namespace {

// One client of the host: its references by handle.
class HostClient final : public AuthorizationBackend {
public:
    HostClient(std::shared_ptr<AuthorizationHost::State> state, Caller caller) : m_state(std::move(state)), m_caller(caller) { }

    OSStatus create(const AuthorizationRights& rights, const AuthorizationEnvironment& environment, AuthorizationFlags flags,
        Handle* handle) override
    {
        if (!handle)
            return errAuthorizationInvalidPointer;
        if (flags & ~kKnownFlags)
            return errAuthorizationInvalidFlags;
        auto record = std::make_shared<Record>();
        record->creatorUid = m_caller.uid;
        record->creatorPid = m_caller.pid;
        Reference reference { record, false };
        // An empty set makes a reference without evaluating anything. If the rights are refused,
        // no handle is made and the new record goes away with this function.
        if (!rights.empty()) {
            OSStatus s = m_state->copyRights(reference, m_caller, rights, environment, flags, nullptr);
            if (s != errAuthorizationSuccess)
                return s;
        }
        return add(std::move(reference), handle);
    }

    OSStatus free(Handle handle, AuthorizationFlags flags) override
    {
        if (flags & ~kKnownFlags)
            return errAuthorizationInvalidFlags;
        Reference reference;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_references.find(handle);
            if (it == m_references.end())
                return errAuthorizationInvalidRef;
            // Moved out under the client's mutex, which is released before the State's mutex is
            // taken below.
            reference = std::move(it->second);
            m_references.erase(it);
        }
        // Destroying acts on the record and so on each reference to it, including those other
        // clients made from its form. Without the flag only this handle goes, and the grants stay
        // for the remaining references.
        if (flags & kAuthorizationFlagDestroyRights) {
            std::lock_guard lock(m_state->mutex);
            reference.record->destroyed = true;
            reference.record->grants.clear();
            // The map entry has to go before reset(), since the form is its key.
            if (reference.record->form)
                m_state->forms.erase(*reference.record->form);
            reference.record->form.reset();
        }
        return errAuthorizationSuccess;
    }

    OSStatus copyRights(Handle handle, const AuthorizationRights& rights, const AuthorizationEnvironment& environment,
        AuthorizationFlags flags, AuthorizationRights* authorizedRights) override
    {
        // find() gives a copy, so no client lock is held during a long question and other calls on
        // this connection can go on.
        auto reference = find(handle);
        if (!reference)
            return errAuthorizationInvalidRef;
        return m_state->copyRights(*reference, m_caller, rights, environment, flags, authorizedRights);
    }

    OSStatus makeExternalForm(Handle handle, AuthorizationExternalForm* form) override
    {
        if (!form)
            return errAuthorizationInvalidPointer;
        auto reference = find(handle);
        if (!reference)
            return errAuthorizationInvalidRef;
        std::lock_guard lock(m_state->mutex);
        Record& record = *reference->record;
        if (record.destroyed)
            return errAuthorizationInvalidRef;
        // Repeated calls give the same bytes, since a record has at most one form.
        if (!record.form) {
            // Creating a form is the moment when entries of vanished records are dropped, which
            // keeps the map from growing with each form ever made.
            for (auto it = m_state->forms.begin(); it != m_state->forms.end();)
                it = it->second.expired() ? m_state->forms.erase(it) : std::next(it);
            FormBytes bytes;
            // Draws again while the bytes are already a key, since a second record under the same
            // key would take over the first one's form.
            do {
                if (SecRandomCopyBytes(kSecRandomDefault, bytes.size(), bytes.data()) != errSecSuccess)
                    return errAuthorizationInternal;
            } while (m_state->forms.count(bytes));
            record.form = bytes;
            m_state->forms[bytes] = reference->record;
        }
        form->bytes = *record.form;
        return errAuthorizationSuccess;
    }

    OSStatus createFromExternalForm(std::span<const std::uint8_t> form, Handle* handle) override
    {
        if (!handle)
            return errAuthorizationInvalidPointer;
        // Must come before the copy into the fixed-size array below.
        if (form.size() != kAuthorizationExternalFormLength)
            return errAuthorizationInvalidRef;
        FormBytes bytes;
        std::copy(form.begin(), form.end(), bytes.begin());
        std::shared_ptr<Record> record;
        {
            std::lock_guard lock(m_state->mutex);
            auto it = m_state->forms.find(bytes);
            // lock() gives null when the last reference to the record is gone, so a form stops
            // working then.
            if (it != m_state->forms.end())
                record = it->second.lock();
            if (!record || record->destroyed)
                return errAuthorizationInvalidRef;
        }
        return add(Reference { std::move(record), true }, handle);
    }

    OSStatus rightGet(const std::string& name, Value* definition) override
    {
        if (name.empty())
            return errAuthorizationInvalidSet;
        auto rule = m_state->rule(name);
        // Reports a right that is not in the database as denied; the default rule that evaluate()
        // would use for it is not returned.
        if (!rule)
            return errAuthorizationDenied;
        if (definition)
            *definition = Value(std::move(*rule));
        return errAuthorizationSuccess;
    }

    OSStatus rightSet(Handle handle, const std::string& name, const Value& definition) override
    {
        if (name.empty() || !definition.dictionary())
            return errAuthorizationInvalidSet;
        // Decides which right guards the change: setting "a.b" needs "config.modify.a.b" if it is
        // defined and "config.add.a.b" if not.
        const bool exists = m_state->rule(name).has_value();
        if (OSStatus s = authorizeChange(handle, (exists ? "config.modify." : "config.add.") + name); s != errAuthorizationSuccess)
            return s;
        return m_state->change([&](Dictionary& rights) { rights[name] = definition; });
    }

    OSStatus rightRemove(Handle handle, const std::string& name) override
    {
        if (name.empty())
            return errAuthorizationInvalidSet;
        // Comes before authorizeChange(), so nobody is asked for credentials to remove something
        // that does not exist.
        if (!m_state->rule(name))
            return errAuthorizationDenied;
        if (OSStatus s = authorizeChange(handle, "config.remove." + name); s != errAuthorizationSuccess)
            return s;
        return m_state->change([&](Dictionary& rights) { rights.erase(name); });
    }

private:
    std::optional<Reference> find(Handle handle)
    {
        std::lock_guard lock(m_mutex);
        auto it = m_references.find(handle);
        if (it == m_references.end())
            return std::nullopt;
        return it->second;
    }

    OSStatus add(Reference reference, Handle* handle)
    {
        std::lock_guard lock(m_mutex);
        if (m_references.size() >= kMaxReferencesPerClient) {
            log().error("pid %d holds %zu references; refusing another", m_caller.pid, m_references.size());
            return errAuthorizationInternal;
        }
        // Random handles: a handle of an earlier connection (authd restarted) never names a new reference.
        Handle h = 0;
        // Starts at 0 to enter the loop, and draws again on 0, which is not a valid handle, or on
        // one already in use.
        while (h == 0 || m_references.count(h))
            if (SecRandomCopyBytes(kSecRandomDefault, sizeof h, &h) != errSecSuccess)
                return errAuthorizationInternal;
        *handle = h;
        m_references.emplace(h, std::move(reference));
        return errAuthorizationSuccess;
    }

    // Database changes: free for a reference that root created, else an administrator's credentials.
    OSStatus authorizeChange(Handle handle, const std::string& configRight)
    {
        auto reference = find(handle);
        if (!reference)
            return errAuthorizationInvalidRef;
        {
            std::lock_guard lock(m_state->mutex);
            if (reference->record->destroyed)
                return errAuthorizationInvalidRef;
            // As with allow-root, the creator of the record counts here and not the caller.
            if (reference->record->creatorUid == 0)
                return errAuthorizationSuccess;
        }
        // The config right goes through the ordinary evaluation, so a database entry for it takes
        // precedence over the default rule. A reference made from a form gets no question and has
        // to hold the right already.
        return m_state->copyRights(*reference, m_caller, { AuthorizationItem { configRight, {}, 0 } }, {},
            kAuthorizationFlagInteractionAllowed | kAuthorizationFlagExtendRights, nullptr);
    }

    // Shared ownership: a client goes on working with the same records and database after the
    // AuthorizationHost object is gone.
    std::shared_ptr<AuthorizationHost::State> m_state;
    Caller m_caller;
    // Guards m_references only; the records behind them belong to State::mutex.
    std::mutex m_mutex;
    std::map<Handle, Reference> m_references;
};

} // namespace

AuthorizationHost::AuthorizationHost(std::shared_ptr<AuthorizationAccounts> accounts) : m_state(std::make_shared<State>())
{
    // A null argument selects the machine's directory.
    m_state->accounts = accounts ? std::move(accounts) : std::make_shared<DirectoryAccounts>();
    m_state->load();
}

AuthorizationHost::~AuthorizationHost() = default;

void AuthorizationHost::setAgent(std::shared_ptr<AuthorizationAgent> agent)
{
    std::lock_guard lock(m_state->mutex);
    m_state->agent = std::move(agent);
}

bool AuthorizationHost::installAgent(uid_t session, std::shared_ptr<AuthorizationAgent> agent)
{
    std::lock_guard lock(m_state->mutex);
    // emplace() does not replace: the first agent of a session stays, and a second one gets false.
    return m_state->sessionAgents.emplace(session, std::move(agent)).second;
}

std::shared_ptr<AuthorizationAgent> AuthorizationHost::agentOf(uid_t session) const
{
    std::lock_guard lock(m_state->mutex);
    auto it = m_state->sessionAgents.find(session);
    return it == m_state->sessionAgents.end() ? nullptr : it->second;
}

// Compares by pointer, so clearing an agent that has gone away leaves one installed since then in
// place. A question already put to the agent runs on with its own shared_ptr.
void AuthorizationHost::clearAgent(const AuthorizationAgent* expected)
{
    // Declared before the lock and therefore destroyed after it, so an agent's destructor does not
    // run with the mutex held.
    std::vector<std::shared_ptr<AuthorizationAgent>> old; // released after the lock
    std::lock_guard lock(m_state->mutex);
    if (m_state->agent.get() == expected)
        old.push_back(std::move(m_state->agent));
    for (auto it = m_state->sessionAgents.begin(); it != m_state->sessionAgents.end();) {
        if (it->second.get() == expected) {
            old.push_back(std::move(it->second));
            it = m_state->sessionAgents.erase(it);
        } else {
            ++it;
        }
    }
}

std::shared_ptr<AuthorizationBackend> AuthorizationHost::connect(Caller caller)
{
    // Each call makes a separate table of handles, so a handle means nothing to another client; a
    // form is the way to share a record.
    return std::make_shared<HostClient>(m_state, caller);
}

std::size_t AuthorizationHost::liveFormCount() const
{
    std::lock_guard lock(m_state->mutex);
    std::size_t n = 0;
    for (const auto& [bytes, record] : m_state->forms)
        n += record.expired() ? 0 : 1;
    return n;
}

} // namespace qsx::authorization
