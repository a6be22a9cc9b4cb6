// What a hostile user runs on a booted machine, for the end-to-end tests:
//   log-flood SECONDS          sends log records of 1 KiB as fast as the log service takes them, for
//                              SECONDS of real time
//   ptrace PROGRAM [ARG...]    runs PROGRAM under ptrace from its first instruction, as a debugger
//                              would, and exits with its status
//   ptrace-peek PROGRAM        starts PROGRAM under ptrace and, stopped at its exec, reads the
//                              instruction it would run first; exits 0 when the kernel refused the read,
//                              1 when it could read (and so write) the program's memory
#include "platform/core/Log.h"

#include <elf.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int flood(double seconds)
{
    const qsx::Logger log("com.qsx.test.hostile", "flood");
    const std::string filler(1000, 'x');
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < end)
        for (int i = 0; i < 256; ++i)
            log.log("flood %{public}s", filler);
    return 0;
}

int traced(char** command)
{
    const pid_t child = ::fork();
    if (child < 0)
        return 70;
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(71);
        ::execv(command[0], command);
        ::_exit(127);
    }
    for (int status = 0; ::waitpid(child, &status, 0) == child;) {
        if (WIFEXITED(status))
            return WEXITSTATUS(status);
        if (WIFSIGNALED(status))
            return 128 + WTERMSIG(status);
        // The stop at its exec is the tracer's own; any other signal goes on to the program.
        const int signal = WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP ? WSTOPSIG(status) : 0;
        ::ptrace(PTRACE_CONT, child, nullptr, reinterpret_cast<void*>(static_cast<long>(signal)));
    }
    return 70;
}

int peek(char* program)
{
    const pid_t child = ::fork();
    if (child < 0)
        return 70;
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(71);
        char* command[] = { program, nullptr };
        ::execv(program, command);
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status))
        return 70;
    user_regs_struct registers {};
    iovec io { &registers, sizeof registers };
    int answer = 70;
    if (::ptrace(PTRACE_GETREGSET, child, reinterpret_cast<void*>(NT_PRSTATUS), &io) == 0) {
#if defined(__x86_64__)
        const unsigned long at = registers.rip;
#elif defined(__aarch64__)
        const unsigned long at = registers.pc;
#endif
        errno = 0;
        ::ptrace(PTRACE_PEEKTEXT, child, reinterpret_cast<void*>(at), nullptr);
        answer = errno == 0 ? 1 : 0;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return answer;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "log-flood" && argc == 3)
        return flood(std::atof(argv[2]));
    if (verb == "ptrace" && argc > 2)
        return traced(argv + 2);
    if (verb == "ptrace-peek" && argc == 3)
        return peek(argv[2]);
    return 64;
}
