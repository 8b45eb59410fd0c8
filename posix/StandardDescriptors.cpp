#include "posix/StandardDescriptors.h"

#include <cerrno>

#include <fcntl.h>

namespace orvale {

void OpenNullOnClosedStandardDescriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // open() takes the lowest free number, which is this one.
        if (::open("/dev/null", O_RDWR) < 0)
            return;
    }
}

} // namespace orvale
