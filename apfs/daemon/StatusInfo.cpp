/*
 * Publishes the current step as an XML property list at one fixed path, written through a writer
 * that is committed only after a full write; failures are dropped, so callers cannot tell whether
 * the record was stored.
 */
#include "apfs/daemon/StatusInfo.h"

#include "QSXConstants.h"
#include "platform/core/Files.h"
#include "platform/core/PropertyList.h"
#include "platform/core/Value.h"

namespace qsx::quiescord {

void writeStatusInfo(StatusInfoCode code, const std::string& name)
{
    auto bytes = writePropertyList(Value(Dictionary { { "status", static_cast<std::int64_t>(code) }, { "name", name } }), PropertyListFormat::Xml);
    if (!bytes)
        return;
    auto writer = files::AtomicFileWriter::create(kQSXUpdateStatusInfoPath, 0644);
    if (!writer)
        return;
    if (!writer->write(*bytes)) {
        writer->abandon();
        return;
    }
    (void)writer->commit();
}

void removeStatusInfo()
{
    (void)files::removeFile(kQSXUpdateStatusInfoPath);
}

} // namespace qsx::quiescord
