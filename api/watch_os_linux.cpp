// Device notices on Linux: the kernel's uevent netlink socket
// (NETLINK_KOBJECT_UEVENT), read with poll() beside an eventfd for the
// wake-up, so a watch with nothing to report sleeps in the kernel.
//
// - Which sender: where udev runs (/run/udev/control exists) its group, so
//   that a notice comes once udev's rules have set the node's owner and
//   mode and made the /dev/serial/by-id links; a host that opens the node
//   on arrival then finds it as a user may open it. Elsewhere (a container,
//   an initramfs, a VM without udev) the kernel's group, which devtmpfs
//   serves: the node exists when its notice is sent.
// - Only messages of root are taken (SCM_CREDENTIALS), and only multicast
//   ones from the group joined (the kernel's have port id 0), as udev's own
//   library does.
// - The socket's queue is bounded: when it overflowed (ENOBUFS) the notices
//   lost are reported as one unknown change, which makes the watch compare
//   the whole listing.
// - The messages are read by watch_uevent.cpp, which keeps the reader's HID
//   devices and the serial ports on USB.
#include "api/watch_os.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <linux/netlink.h>

#include "api/watch_uevent.h"
#include "base/reader_ids.h"

namespace tolvex::watch_os {

struct Source {
    int sock = -1;
    int wake_fd = -1;
    bool from_udev = false;
    // Room for the largest message either sender forms.
    char buf[16384];
};

namespace {

constexpr unsigned kernel_group = 1;
constexpr unsigned udev_group = 2;

void close_fds(Source* s) {
    if (s->sock >= 0)
        ::close(s->sock);
    if (s->wake_fd >= 0)
        ::close(s->wake_fd);
}

Status failure(Source* s, const char* step) {
    const int32_t error = errno;
    close_fds(s);
    delete s;
    return status_failure(StatusCode::io_failed, step, error);
}

Status linux_open(Source** out) {
    *out = nullptr;
    Source* s = new (std::nothrow) Source;
    if (s == nullptr)
        return status_failure(StatusCode::no_resources, "watch");
    s->from_udev = ::access("/run/udev/control", F_OK) == 0;
    s->sock =
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (s->sock < 0)
        return failure(s, "socket NETLINK_KOBJECT_UEVENT");
    sockaddr_nl addr;
    std::memset(&addr, 0, sizeof addr);
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = s->from_udev ? udev_group : kernel_group;
    if (::bind(s->sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return failure(s, "bind uevent group");
    const int on = 1;
    if (::setsockopt(s->sock, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0)
        return failure(s, "SO_PASSCRED");
    // A deeper queue for bursts (the system caps it at net.core.rmem_max;
    // what is lost beyond it is reported as such).
    const int room = 1 << 20;
    (void)::setsockopt(s->sock, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    s->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (s->wake_fd < 0)
        return failure(s, "eventfd");
    *out = s;
    return status_ok();
}

enum class Got { notice, skipped, none, lost, failed };

// Takes one message off the socket without blocking.
Got receive_one(Source* s, Event* e, int32_t* error) {
    sockaddr_nl from;
    std::memset(&from, 0, sizeof from);
    iovec iov{s->buf, sizeof s->buf};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg;
    std::memset(&msg, 0, sizeof msg);
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    const ssize_t n = ::recvmsg(s->sock, &msg, MSG_DONTWAIT);
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return Got::none;
        if (errno == EINTR)
            return Got::skipped;
        if (errno == ENOBUFS)
            return Got::lost;
        *error = errno;
        return Got::failed;
    }
    if ((msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0)
        return Got::skipped;
    if (s->from_udev ? from.nl_groups == 0 : from.nl_pid != 0)
        return Got::skipped;
    bool from_root = false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS &&
            c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            ucred cred;
            std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
            from_root = cred.uid == 0;
        }
    if (!from_root)
        return Got::skipped;
    return parse_uevent(s->buf, static_cast<size_t>(n), reader_vendor_id, reader_product_id, e)
               ? Got::notice
               : Got::skipped;
}

int linux_wait(Source* s, Event* events, int capacity, int32_t* error) {
    for (;;) {
        int count = 0;
        while (count < capacity) {
            const Got got = receive_one(s, &events[count], error);
            if (got == Got::none)
                break;
            if (got == Got::failed)
                return -1;
            if (got == Got::lost) {
                std::memset(&events[count], 0, sizeof events[count]);
                events[count].change = Change::unknown;
            }
            if (got == Got::notice || got == Got::lost)
                ++count;
        }
        if (count > 0)
            return count;
        pollfd fds[2] = {{s->sock, POLLIN, 0}, {s->wake_fd, POLLIN, 0}};
        const int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            *error = errno;
            return -1;
        }
        if ((fds[1].revents & POLLIN) != 0) {
            uint64_t value = 0;
            while (::read(s->wake_fd, &value, sizeof value) < 0 && errno == EINTR) {
            }
            return 0;
        }
        if ((fds[0].revents & (POLLERR | POLLNVAL)) != 0 && (fds[0].revents & POLLIN) == 0) {
            *error = EIO;
            return -1;
        }
    }
}

void linux_wake(Source* s) {
    const uint64_t one = 1;
    while (::write(s->wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void linux_close(Source* s) {
    if (s == nullptr)
        return;
    close_fds(s);
    delete s;
}

} // namespace

extern const Backend platform_table;
const Backend platform_table = {"netlink", linux_open, linux_wait, linux_wake, linux_close};

} // namespace tolvex::watch_os
