/*
 * Does work in a forked child that gives up root and answers through a pipe, so the caller keeps
 * its rights.
 */
#include "testing/AsNobody.h"

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

namespace orvale {

namespace {

constexpr uid_t Nobody = 65534;
constexpr gid_t NoGroup = 65534;

} // namespace

bool DropToNobody() {
    // Groups go first, since they cannot be changed once setuid has dropped root.
    return ::setgroups(0, nullptr) == 0 && ::setgid(NoGroup) == 0 && ::setuid(Nobody) == 0;
}

QByteArray RunAsNobody(const std::function<QByteArray()>& work) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "(no pipe)";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        QByteArray answer = "(could not become nobody)";
        if (DropToNobody())
            answer = work();
        (void)!::write(fds[1], answer.constData(), std::size_t(answer.size()));
        ::_exit(0);
    }
    ::close(fds[1]);
    // Reading comes before waitpid, or an answer larger than the pipe would block both processes.
    QByteArray answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, n);
    ::close(fds[0]);
    ::waitpid(child, nullptr, 0);
    return answer;
}

} // namespace orvale
