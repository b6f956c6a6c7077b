// The serial port on POSIX systems (Linux first; the BSDs and macOS where
// it costs nothing): a terminal device in raw mode, non-blocking, with the
// read and write time limits kept by poll() loops on a monotonic clock.
//
// How the port behaves, step by step, against the Settings:
//  - The name: one beginning with "/" is the device path, any other is
//    taken under /dev/ ("ttyUSB0" opens /dev/ttyUSB0, "pts/3" /dev/pts/3).
//  - Exclusive: a claim in the process (base/claims.h) keeps its other links
//    out; flock(LOCK_EX | LOCK_NB) keeps two openers that lock apart,
//    root included; TIOCEXCL keeps out every other unprivileged opener; and
//    a terminal that another program holds in exclusive mode is refused
//    even where the privileged open got past it. Close gives both back.
//  - Line: raw 8 data bits, no parity, one stop bit, CLOCAL and CREAD at the
//    requested rate. Hardware flow control (CRTSCTS) stays as the driver
//    had it; software flow control (IXON, IXOFF, IXANY) is turned off, as
//    raw mode does, since XON and XOFF are ordinary bytes of track data.
//  - Queues: there is no POSIX way to size a terminal's queues, so
//    Settings::queue_size is not used; the driver's own buffers (4 KiB and
//    more on Linux) hold every frame and reply of the protocol.
//  - Time limits: VMIN = VTIME = 0 and O_NONBLOCK, so read() and write()
//    never block and poll() does the waiting (VTIME counts tenths of a
//    second and cannot give a total deadline).
//  - Each open port is an object of its own (a link holds it), in a fixed
//    table of 64 slots: opening allocates nothing.
//  - Receiving: a buffer of 1024 bytes inside the port. One read() takes
//    whatever the terminal holds; receives of an exact count are served
//    from it; pending() counts it together with the terminal's queue, and
//    purge() empties both. The time limits count from each receive's start
//    and from the arrival of bytes, as they would without the buffer.
//  - Every failure of the open releases what it had acquired.
#include "base/claims.h"
#include "base/slot_table.h"
#include "link/port_path.h"
#include "link/serial_port.h"
#include "link/serial_tty.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace tolvex::serial_port {

namespace {

using Clock = std::chrono::steady_clock;

const uint32_t rx_capacity = 1024;

// One open port.
struct PosixPort : Port {
    int fd = -1;
    int claim = -2; // the process's claim on the terminal (base/claims.h)
    Settings settings{};
    // The receive buffer: one read() takes what the terminal holds, up to
    // the longest reply, and exact-count reads are served from it, so that
    // a reply taken a byte at a time costs one system call, not one per
    // byte. Bytes rx_head to rx_tail are received and not yet taken.
    uint8_t rx_bytes[rx_capacity];
    uint32_t rx_head = 0;
    uint32_t rx_tail = 0;
    // Whether the terminal may hold bytes that are not in the buffer yet:
    // the last read filled it, or pending() saw bytes there.
    bool terminal_may_hold = false;
};

PosixPort* posix(Port* port) {
    return static_cast<PosixPort*>(port);
}

void rx_empty(PosixPort& p) {
    p.rx_head = p.rx_tail = 0;
    p.terminal_may_hold = false;
}

// Moves up to n buffered bytes to dest; the number moved.
uint32_t take_buffered(PosixPort& p, uint8_t* dest, uint32_t n) {
    const uint32_t k = p.rx_tail - p.rx_head < n ? p.rx_tail - p.rx_head : n;
    std::memcpy(dest, p.rx_bytes + p.rx_head, k);
    p.rx_head += k;
    if (p.rx_head == p.rx_tail)
        p.rx_head = p.rx_tail = 0;
    return k;
}

// The ports, in a fixed table of slots: opening allocates nothing, and a
// host that opens and closes a port all day keeps its memory flat.
SlotTable<PosixPort, 64> ports;

// "/dev/" and a name of up to 27 characters, with room to spare.
const size_t max_path = 64;

struct Rate {
    uint32_t baud;
    speed_t code;
};

// The rates with a B-constant on Linux, the BSDs and macOS alike; any other
// rate goes through tty::set_other_speed.
const Rate standard_rates[] = {
    {50, B50},       {75, B75},         {110, B110},       {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},       {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400},
};

bool standard_code(uint32_t baud, speed_t* code) {
    for (const Rate& r : standard_rates) {
        if (r.baud == baud) {
            *code = r.code;
            return true;
        }
    }
    return false;
}

// A name beginning with "/" is the path; any other is taken under /dev/.
bool device_path(const char* name, char* path) {
    return join_port_path(name[0] == '/' ? "" : "/dev/", name, path, max_path);
}

// Milliseconds for poll() until `deadline`, rounded up (poll would otherwise
// wake a millisecond early); 0 once it has passed.
int wait_ms(Clock::time_point now, Clock::time_point deadline) {
    if (deadline <= now)
        return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until the port is ready for `events` or `ms` pass. The poll
// result's events; 0 when it timed out or was interrupted (the caller looks
// at the clock again), -1 when poll failed. A hang-up shows as POLLHUP,
// often together with POLLIN.
int wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, ms);
    if (r < 0)
        return errno == EINTR ? 0 : -1;
    return r == 0 ? 0 : p.revents;
}

const short broken = POLLERR | POLLHUP | POLLNVAL;

// The longest sleep between two looks at the transmit queue (see write).
const uint64_t queue_look_ms = 2;

// A deadline `ms` after `start`, kept far from the clock's overflow.
Clock::time_point after(Clock::time_point start, uint64_t ms) {
    const uint64_t most = uint64_t{1} << 40; // about 35 years
    return start + std::chrono::milliseconds(ms < most ? ms : most);
}

template <typename F> int retry_eintr(F f) {
    int r;
    do {
        r = f();
    } while (r < 0 && errno == EINTR);
    return r;
}

// Gives back the exclusive mode and the lock, then the descriptor, keeping
// the errno of the failure that led here.
// Frees the port too.
void release(PosixPort* p, bool exclusive) {
    const int saved = errno;
    if (exclusive)
        ::ioctl(p->fd, TIOCNXCL);
    ::close(p->fd); // also drops the flock
    claims::release(p->claim);
    ports.give(p);
    errno = saved;
}

Port* fail(PosixPort* p, bool exclusive) {
    release(p, exclusive);
    return nullptr;
}

bool line_is_set(const termios& tio) {
    return (tio.c_cflag & CSIZE) == CS8 && (tio.c_cflag & (PARENB | CSTOPB)) == 0 &&
           (tio.c_cflag & (CLOCAL | CREAD)) == (CLOCAL | CREAD) &&
           (tio.c_lflag & (ICANON | ECHO | ISIG)) == 0 && (tio.c_oflag & OPOST) == 0 &&
           (tio.c_iflag & (IXON | IXOFF | IXANY)) == 0;
}

} // namespace

Port* open(const char* name, const Settings& settings) {
    if (name == nullptr || settings.baud_rate == 0) {
        errno = EINVAL;
        return nullptr;
    }
    char path[max_path];
    if (!device_path(name, path)) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    PosixPort* p = ports.take();
    if (p == nullptr) {
        errno = EMFILE;
        return nullptr;
    }
    // One claim per terminal in this process, whatever name reached it (a
    // by-id link, a name under /dev/): the lock below keeps other
    // processes out, this keeps out the process's other links first.
    char real[PATH_MAX];
    p->claim = claims::claim(::realpath(path, real) != nullptr ? real : path);
    if (p->claim == -1) {
        ports.give(p);
        errno = EBUSY;
        return nullptr;
    }
    const int port_fd =
        retry_eintr([&] { return ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC); });
    if (port_fd < 0) {
        const int saved = errno;
        claims::release(p->claim);
        ports.give(p);
        errno = saved;
        return nullptr;
    }
    p->fd = port_fd;
    // The lock comes first: only once it is ours may a failure clear the
    // exclusive mode, which another holder of the port may have set.
    if (retry_eintr([&] { return ::flock(port_fd, LOCK_EX | LOCK_NB); }) != 0)
        return fail(p, false);
    if (tty::held_exclusively(port_fd)) {
        errno = EBUSY;
        return fail(p, false);
    }
    if (::ioctl(port_fd, TIOCEXCL) != 0)
        return fail(p, false);

    termios tio{};
    if (::tcgetattr(port_fd, &tio) != 0)
        return fail(p, true);
    // Raw input and output, as cfmakeraw() but keeping CRTSCTS. Software
    // flow control goes too: raw track data may hold every byte value, and
    // with IXON (on by default on every Linux terminal) an XOFF inside a
    // reply would be swallowed and stop the port's output.
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                          ICRNL | INPCK | IXON | IXOFF | IXANY);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t code = 0;
    const bool standard = standard_code(settings.baud_rate, &code);
    if (standard && (::cfsetispeed(&tio, code) != 0 || ::cfsetospeed(&tio, code) != 0))
        return fail(p, true);
    if (retry_eintr([&] { return ::tcsetattr(port_fd, TCSANOW, &tio); }) != 0)
        return fail(p, true);
    if (!standard && !tty::set_other_speed(port_fd, settings.baud_rate))
        return fail(p, true);

    // tcsetattr succeeds when any part of the change was made: read back.
    termios now{};
    if (::tcgetattr(port_fd, &now) != 0)
        return fail(p, true);
    if (!line_is_set(now) ||
        (standard && (::cfgetospeed(&now) != code || ::cfgetispeed(&now) != code))) {
        errno = EINVAL;
        return fail(p, true);
    }
    p->settings = settings;
    rx_empty(*p);
    return p;
}

void close(Port* port) {
    if (port == nullptr)
        return;
    PosixPort* p = posix(port);
    // A driver's close waits for queued output to leave, on a UART up to
    // its closing_wait (30 s by default on Linux), which a held line never
    // ends: what is still queued is dropped first, so a close never waits.
    retry_eintr([&] { return ::tcflush(p->fd, TCOFLUSH); });
    release(p, true);
}

bool purge(Port* port) {
    if (port == nullptr)
        return false;
    PosixPort& p = *posix(port);
    rx_empty(p);
    // Both queues in one call.
    return retry_eintr([&] { return ::tcflush(p.fd, TCIOFLUSH); }) == 0;
}

bool write(Port* port, const uint8_t* bytes, uint32_t count) {
    if (port == nullptr)
        return false;
    const int port_fd = posix(port)->fd;
    const Settings& port_settings = posix(port)->settings;
    if (count == 0)
        return true;
    if (bytes == nullptr)
        return false;
    const auto start = Clock::now();
    const auto deadline = after(start, uint64_t{port_settings.write_constant_ms} +
                                           uint64_t{port_settings.write_per_byte_ms} * count);
    // Bytes that cannot leave (RTS/CTS with CTS low: a device that is off,
    // a cable without the line) would go out later, unasked, and hold the
    // close; they are discarded when the send fails.
    const auto give_up = [&] {
        retry_eintr([&] { return ::tcflush(port_fd, TCOFLUSH); });
        return false;
    };
    uint32_t sent = 0;
    while (sent < count) {
        const ssize_t r = ::write(port_fd, bytes + sent, count - sent);
        if (r > 0) {
            sent += static_cast<uint32_t>(r);
            continue;
        }
        if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
            return give_up();
        const int ms = wait_ms(Clock::now(), deadline);
        if (ms == 0)
            return give_up();
        const int w = wait_for(port_fd, POLLOUT, ms);
        if (w < 0 || (w & broken) != 0)
            return give_up();
    }
    // write() only hands the bytes to the driver's queue, which a held line
    // keeps: the send counts once that queue is empty. A queue found empty
    // at once, as on a pseudo-terminal or for a frame the UART's FIFO takes
    // whole, costs this one query. No event tells when the queue runs
    // empty, so the wait sleeps about the time the queued bytes take on the
    // line (10 bits each, at least 1 ms); a hang-up ends it.
    for (;;) {
        int queued = 0;
        if (::ioctl(port_fd, TIOCOUTQ, &queued) != 0)
            return give_up();
        if (queued <= 0)
            return true;
        const int ms = wait_ms(Clock::now(), deadline);
        if (ms == 0)
            return give_up();
        // cdc-acm counts whole USB write buffers here (a 2-byte frame shows
        // as the buffer's size, hundreds of bytes, until the device takes
        // it), and they drain at the bus's speed, not the line rate: the
        // estimate is kept to a few milliseconds per look, so that a queue
        // that empties early is seen early.
        uint64_t line_ms =
            uint64_t{10000} * static_cast<uint32_t>(queued) / port_settings.baud_rate + 1;
        if (line_ms > queue_look_ms)
            line_ms = queue_look_ms;
        const int w = wait_for(
            port_fd, 0, line_ms < static_cast<uint64_t>(ms) ? static_cast<int>(line_ms) : ms);
        if (w < 0 || (w & broken) != 0)
            return give_up();
    }
}

bool read(Port* port, uint8_t* dest, uint32_t count, uint32_t wait_limit_ms) {
    if (port == nullptr)
        return false;
    if (count == 0)
        return true;
    if (dest == nullptr)
        return false;
    PosixPort& p = *posix(port);
    const Settings& port_settings = p.settings;
    uint32_t got = take_buffered(p, dest, count);
    if (got == count)
        return true;
    const auto start = Clock::now();
    const uint64_t own_ms =
        uint64_t{port_settings.read_constant_ms} + uint64_t{port_settings.read_per_byte_ms} * count;
    const auto deadline = after(start, own_ms < wait_limit_ms ? own_ms : wait_limit_ms);
    const auto interval = std::chrono::milliseconds(port_settings.read_interval_ms);
    // Bytes served from the buffer had arrived by the time the read began.
    Clock::time_point last_byte = start;
    bool hung_up = false;
    // Reading first pays only when bytes may wait; otherwise poll() waits
    // for them and the read that follows finds them.
    bool try_read = p.terminal_may_hold;
    for (;;) {
        if (try_read) {
            // The buffer is empty here: take all the terminal holds.
            const ssize_t r = ::read(p.fd, p.rx_bytes, rx_capacity);
            if (r > 0) {
                p.rx_head = 0;
                p.rx_tail = static_cast<uint32_t>(r);
                p.terminal_may_hold = p.rx_tail == rx_capacity;
                got += take_buffered(p, dest + got, count - got);
                if (got == count)
                    return true;
                last_byte = Clock::now();
                try_read = p.terminal_may_hold;
                continue;
            }
            p.terminal_may_hold = false;
            // With VMIN = VTIME = 0 a read of 0 is an empty queue, unless
            // the line has hung up: then nothing more will come.
            if (r == 0 && hung_up)
                return false;
            if (r < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
                return false;
        }
        auto until = deadline;
        if (got > 0 && last_byte + interval < until)
            until = last_byte + interval;
        const int ms = wait_ms(Clock::now(), until);
        if (ms == 0)
            return false;
        const int w = wait_for(p.fd, POLLIN, ms);
        if (w < 0)
            return false;
        // After a hang-up one more read takes what is still queued. An
        // unplugged USB serial port (cdc-acm, the USB serial adapters)
        // hangs up: POLLHUP, then reads of 0, and EIO from write and ioctl,
        // FIONREAD included, so that pending() then gives -1.
        if ((w & broken) != 0)
            hung_up = true;
        try_read = w != 0;
    }
}

int pending(Port* port) {
    if (port == nullptr)
        return -1;
    PosixPort& p = *posix(port);
    int n = 0;
    if (::ioctl(p.fd, FIONREAD, &n) != 0 || n < 0)
        return -1;
    if (n > 0)
        p.terminal_may_hold = true;
    const uint64_t waiting = uint64_t{p.rx_tail - p.rx_head} + static_cast<uint64_t>(n);
    return waiting > INT_MAX ? INT_MAX : static_cast<int>(waiting);
}

int32_t last_os_error() {
    return errno;
}

} // namespace tolvex::serial_port
