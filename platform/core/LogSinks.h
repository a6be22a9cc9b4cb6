#pragma once
// The process's log store: the sinks every log record goes to.
//
// There is one default sink and any number of added ones; emitLogRecord hands a record to each of
// them. Until a default is set, the first record chooses it from the environment: with QSX_LOG_SERVICE
// set, a sink that sends each record to the machine's log service at that socket (LogStore.h: the
// service writes the store), one datagram per record; otherwise with QSX_LOG_FILE set, a sink that
// appends one line per record to that file (LogLine.h; opened O_APPEND, one write(2) per line, so the
// lines of several processes interleave whole), for tests without a machine; without either, a sink
// that writes only error and fault records to stderr, in the same line format.
//
// Sinks are called from any thread, possibly concurrently, and while the store's lock is held shared:
// a sink must not log, nor add or remove sinks.
//
// Error contract: none of these fail; a sink that cannot write drops the record.
#include "platform/core/Log.h"

#include <memory>

namespace qsx {

class LogSink {
public:
    virtual ~LogSink() = default;
    // Called from any thread, possibly concurrently; must not log.
    virtual void write(const LogRecord&) = 0;
};

// Adds a sink next to the default one. Once removeLogSink returns, the sink is not running and will
// not be called again.
void addLogSink(std::shared_ptr<LogSink>);
void removeLogSink(const LogSink*);
// Replaces the default sink (nullptr: none). Until this is called the default is chosen from
// the environment at the first record.
void setDefaultLogSink(std::shared_ptr<LogSink>);
// Chooses the default sink from QSX_LOG_SERVICE and QSX_LOG_FILE now, replacing the current one (a
// process that sets the variables after it has logged calls this).
void chooseDefaultLogSinkFromEnvironment();
// Sends `record` to every sink.
void emitLogRecord(const LogRecord&);

} // namespace qsx
