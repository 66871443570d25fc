// The device itself: a FUSE filesystem in the private /dev whose files are
// bound onto /dev/mortixN.  One loop thread answers the kernel; reads that
// find no message are parked and answered later from whichever thread
// queues one.
#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/uio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "framing.h"
#include "message/format.h"
#include "mortixdev.h"

namespace mortixdev {

namespace {

// Reads errno when called, so call it straight after the failing call, before anything else can
// change errno.
std::string sys_error(const std::string &what)
{
    return what + ": " + std::strerror(errno);
}

// A parked read. libfuse keeps the request open until some thread replies to it, so whoever
// removes a Reader from a queue must answer it exactly once.
struct Reader {
    fuse_req_t req;
    size_t size;
};

// State of one served number. The name, node and inode are set in start() before the loop thread
// exists and stay fixed; the rest changes under the server's mu.
struct Unit {
    int number = 0;
    // Index in Server::units plus 2, because inode 1 is the FUSE root.
    fuse_ino_t ino = 0;
    std::string name; // file name inside the FUSE mount
    std::string node; // /dev/mortixN
    std::deque<std::vector<uint8_t>> messages;
    std::deque<Reader> readers; // oldest first; never waiting while messages are queued
    // The map owns the handles: whatever removes an entry must also destroy it.
    std::map<uint64_t, fuse_pollhandle *> polls; // by open file
    // The errno that release ioctls on this unit get when their block could be read; 0 lets them
    // succeed.
    int release_error = 0;
    size_t opens = 0;
    // Open flags of the latest accepted open; a refused open leaves them alone.
    int last_flags = 0;
};

} // namespace

// Owns the mount, the loop thread and the units. start() builds things up in steps and the
// destructor undoes as many as were reached, so a start() that fails halfway needs no cleanup of
// its own.
class Server {
public:
    ~Server();
    bool start(const std::vector<int> &units, std::string *why);

    // Inverse of the numbering in start(): with two units, inode 2 gives units[0], inode 3 gives
    // units[1], and 1 (the root) or 4 gives null. The pointer stays good because units does not
    // grow once the loop runs.
    Unit *by_ino(fuse_ino_t ino)
    {
        return ino >= 2 && ino - 2 < units.size() ? &units[ino - 2] : nullptr;
    }
    Unit *by_number(int number)
    {
        for (Unit &u : units)
            if (u.number == number)
                return &u;
        return nullptr;
    }

    // With mu held: hands queued messages to parked readers, oldest first.
    // A reader whose buffer is too small gets EMSGSIZE and the message
    // stays for the next one.
    void feed(Unit &u)
    {
        // Each pass removes one reader, so the loop ends even when the message stays. With a
        // 100-byte message and readers of 50 and 200 bytes, the first gets EMSGSIZE and the second
        // gets the message.
        while (!u.readers.empty() && !u.messages.empty()) {
            const Reader r = u.readers.front();
            u.readers.pop_front();
            answer_read(u, r.req, r.size);
        }
        // Pollers are told only about what is left: a message taken by a parked reader would wake
        // them for nothing.
        if (!u.messages.empty())
            wake_polls(u);
    }

    // With mu held: answers one read from the front of the queue; true
    // when a message went out.
    static bool answer_read(Unit &u, fuse_req_t req, size_t size)
    {
        const std::vector<uint8_t> &m = u.messages.front();
        if (m.size() > size) {
            fuse_reply_err(req, EMSGSIZE);
            return false;
        }
        fuse_reply_buf(req, reinterpret_cast<const char *>(m.data()), m.size());
        u.messages.pop_front();
        return true;
    }

    // Needs mu held. A handle serves for one notification: it is destroyed here, and a caller
    // still interested gets a new one through its next poll.
    static void wake_polls(Unit &u)
    {
        for (auto &p : u.polls) {
            fuse_lowlevel_notify_poll(p.second);
            fuse_pollhandle_destroy(p.second);
        }
        u.polls.clear();
    }

    void run();

    // Guards the changing parts of units as well as releases, hook, next_fh and stopping. It is
    // taken by the loop thread and by the threads that call Device.
    mutable std::mutex mu;
    std::vector<Unit> units;
    // Every release request that reached a unit, refused ones included, in the order they were
    // recorded.
    std::vector<Release> releases;
    std::function<void(const Release &)> hook;
    // Gives each open its own number, which is the key of Unit::polls.
    uint64_t next_fh = 1;
    // Set under mu by the destructor as it empties the reader queues, so that no read is parked
    // afterwards with nobody left to answer it.
    bool stopping = false;

    fuse_session *se = nullptr;
    bool mounted = false;
    std::string mountdir;
    // Nodes whose bind mount succeeded, which are the ones the destructor must unmount and unlink.
    std::vector<std::string> bound;
    std::thread loop;
    // Pipe that ends run(): a byte written to wake[1] makes its poll return.
    int wake[2] = {-1, -1};
};

namespace {

Server *server_of(fuse_req_t req)
{
    return static_cast<Server *>(fuse_req_userdata(req));
}

// The size stays 0. Reads still reach op_read because op_open sets direct_io, which keeps the
// kernel from stopping at the file size.
struct stat unit_attr(const Unit &u)
{
    struct stat st {};
    st.st_ino = u.ino;
    st.st_mode = S_IFREG | 0444;
    st.st_nlink = 1;
    return st;
}

struct stat root_attr()
{
    struct stat st {};
    st.st_ino = FUSE_ROOT_ID;
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    return st;
}

// Names exist only directly under the root. The zeroed entry leaves both cache timeouts at 0, so
// the kernel asks again instead of trusting an old answer.
void op_lookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    Server *s = server_of(req);
    if (parent == FUSE_ROOT_ID) {
        std::lock_guard<std::mutex> lk(s->mu);
        for (const Unit &u : s->units) {
            if (u.name == name) {
                fuse_entry_param e{};
                e.ino = u.ino;
                e.generation = 1;
                e.attr = unit_attr(u);
                fuse_reply_entry(req, &e);
                return;
            }
        }
    }
    fuse_reply_err(req, ENOENT);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    Server *s = server_of(req);
    if (ino == FUSE_ROOT_ID) {
        const struct stat st = root_attr();
        fuse_reply_attr(req, &st, 0);
        return;
    }
    std::lock_guard<std::mutex> lk(s->mu);
    const Unit *u = s->by_ino(ino);
    if (u == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = unit_attr(*u);
    fuse_reply_attr(req, &st, 0);
}

// Builds the full list on each call and starts at off, which is the index of the next entry.
void op_readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info *)
{
    Server *s = server_of(req);
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    std::vector<std::pair<std::string, struct stat>> entries{{".", root_attr()}, {"..", root_attr()}};
    {
        std::lock_guard<std::mutex> lk(s->mu);
        for (const Unit &u : s->units)
            entries.emplace_back(u.name, unit_attr(u));
    }
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < entries.size(); ++i) {
        // The offset stored with an entry is where the listing resumes after it. Index 0 is ".", 1
        // is ".." and 2 the first unit, so a listing cut after the first unit comes back with off
        // 3 and goes on with the second.
        const size_t n = fuse_add_direntry(req, buf.data() + used, size - used, entries[i].first.c_str(),
                                           &entries[i].second, static_cast<off_t>(i + 1));
        // fuse_add_direntry returns the space an entry needs even when it did not fit and was not
        // written, so this entry is left for the next call.
        if (n > size - used)
            break;
        used += n;
    }
    // When off is past the last entry, used is 0, and the empty reply tells the kernel that the
    // directory has ended.
    fuse_reply_buf(req, buf.data(), used);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Server *s = server_of(req);
    std::lock_guard<std::mutex> lk(s->mu);
    Unit *u = s->by_ino(ino);
    if (u == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // The mount does not ask for default_permissions, so the kernel does not enforce the 0444 mode
    // and the check has to be made here.
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EACCES);
        return;
    }
    // Counted after the checks, so refused opens do not show in Device::opens().
    u->opens += 1;
    u->last_flags = fi->flags;
    // Every read reaches the device, and the file has no positions.
    fi->direct_io = 1;
    fi->nonseekable = 1;
    fi->keep_cache = 0;
    fi->fh = s->next_fh++;
    fuse_reply_open(req, fi);
}

// Called by libfuse when the caller of a parked read is interrupted. It searches all units because
// only the request is known; removing the reader before replying keeps feed() from answering it a
// second time.
void on_interrupt(fuse_req_t req, void *data)
{
    Server *s = static_cast<Server *>(data);
    std::lock_guard<std::mutex> lk(s->mu);
    for (Unit &u : s->units) {
        for (auto it = u.readers.begin(); it != u.readers.end(); ++it) {
            if (it->req == req) {
                u.readers.erase(it);
                fuse_reply_err(req, EINTR);
                return;
            }
        }
    }
    // Already answered: nothing to do.
}

// Tries the outcomes in a fixed order: a queued message goes out first, even to a non-blocking or
// interrupted read, and parking is the last resort.
void op_read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t, fuse_file_info *fi)
{
    Server *s = server_of(req);
    // Interrupts are handled on this thread only, so none can slip in
    // between this registration and parking the read below.
    fuse_req_interrupt_func(req, on_interrupt, s);
    // Taken after the registration, not before: libfuse calls on_interrupt from inside it when an
    // interrupt is already pending, and on_interrupt locks mu itself.
    std::lock_guard<std::mutex> lk(s->mu);
    Unit *u = s->by_ino(ino);
    if (u == nullptr) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (!u->messages.empty()) {
        Server::answer_read(*u, req, size);
        return;
    }
    if (fi->flags & O_NONBLOCK) {
        fuse_reply_err(req, EAGAIN);
        return;
    }
    // An interrupt that came before the read was parked found no reader to remove, so it has to be
    // noticed here or the caller would stay blocked.
    if (fuse_req_interrupted(req)) {
        fuse_reply_err(req, EINTR);
        return;
    }
    if (s->stopping) {
        fuse_reply_err(req, ENODEV);
        return;
    }
    u->readers.push_back({req, size});
}

// The caller's whole block, read from its memory as a driver's
// copy_from_user would: a restricted FUSE ioctl only hands over the bytes
// the request code declares.  0, or the errno a driver would answer.
int read_caller_block(fuse_req_t req, const void *arg, Release &r)
{
    // Checked before the resize, so a huge count from the caller cannot cause a huge allocation.
    if (r.count > kMaxReleasePids)
        return EINVAL;
    r.pids.resize(r.count);
    if (r.count == 0)
        return 0;
    const size_t bytes = r.count * sizeof(int32_t);
    iovec local{r.pids.data(), bytes};
    // The pids follow the 32-bit count directly, so the copy starts 4 bytes into the block. For a
    // count of 3 it takes 12 bytes.
    iovec remote{const_cast<unsigned char *>(static_cast<const unsigned char *>(arg)) + sizeof(uint32_t),
                 bytes};
    const ssize_t n = process_vm_readv(fuse_req_ctx(req)->pid, &local, 1, &remote, 1, 0);
    // A partial copy counts as a failure too. The pids are dropped so that the recorded release
    // never holds a half-filled list.
    if (n != static_cast<ssize_t>(bytes)) {
        r.pids.clear();
        return EFAULT;
    }
    return 0;
}

void op_ioctl(fuse_req_t req, fuse_ino_t ino, unsigned int cmd, void *arg, fuse_file_info *, unsigned,
              const void *in_buf, size_t in_bufsz, size_t)
{
    Server *s = server_of(req);
    if (cmd != kReleaseRequest) {
        fuse_reply_err(req, ENOTTY);
        return;
    }
    // Without a whole count there is nothing to record, so this request leaves no entry in
    // releases.
    if (in_bufsz < sizeof(uint32_t)) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    Release r;
    std::memcpy(&r.count, in_buf, sizeof r.count);
    // How many pids fit in the bytes FUSE itself handed over. With a count of 3 and an 8-byte
    // buffer, (8 - 4) / 4 gives a view of 1, though r.pids may hold all three.
    r.view = std::min<size_t>(r.count, (in_bufsz - sizeof(uint32_t)) / sizeof(int32_t));
    const int read_error = read_caller_block(req, arg, r);
    std::function<void(const Release &)> hook;
    {
        std::lock_guard<std::mutex> lk(s->mu);
        Unit *u = s->by_ino(ino);
        if (u == nullptr) {
            fuse_reply_err(req, ENOENT);
            return;
        }
        r.unit = u->number;
        // A block that could not be read takes precedence over the error set by
        // set_release_error().
        r.answer = read_error != 0 ? read_error : u->release_error;
        s->releases.push_back(r);
        // Copied so that it can be called without mu. A hook that calls back into Device would
        // otherwise deadlock, as the mutex is not recursive.
        hook = s->hook;
    }
    // Recorded before the answer: when the caller's ioctl returns, the
    // release is visible.
    if (hook)
        hook(r);
    if (r.answer != 0)
        fuse_reply_err(req, r.answer);
    else
        fuse_reply_ioctl(req, 0, nullptr, 0);
}

// Takes ownership of ph: every path either destroys it or stores it. A null ph means the kernel
// wants the current state and no later notification.
void op_poll(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi, fuse_pollhandle *ph)
{
    Server *s = server_of(req);
    std::lock_guard<std::mutex> lk(s->mu);
    Unit *u = s->by_ino(ino);
    if (u == nullptr) {
        if (ph != nullptr)
            fuse_pollhandle_destroy(ph);
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (ph != nullptr) {
        fuse_pollhandle *&slot = u->polls[fi->fh];
        // One handle is kept per open file. A newer poll replaces the older handle, which must be
        // destroyed or it would leak.
        if (slot != nullptr)
            fuse_pollhandle_destroy(slot);
        slot = ph;
    }
    fuse_reply_poll(req, u->messages.empty() ? 0 : POLLIN | POLLRDNORM);
}

// The last close of an open file, not the release ioctl. It drops the poll handle so that
// wake_polls() does not notify a file that is gone.
void op_release(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Server *s = server_of(req);
    {
        std::lock_guard<std::mutex> lk(s->mu);
        if (Unit *u = s->by_ino(ino)) {
            auto it = u->polls.find(fi->fh);
            if (it != u->polls.end()) {
                fuse_pollhandle_destroy(it->second);
                u->polls.erase(it);
            }
        }
    }
    fuse_reply_err(req, 0);
}

// Operations not set here stay null, and libfuse answers those with its defaults.
const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops ops{};
    ops.lookup = op_lookup;
    ops.getattr = op_getattr;
    ops.readdir = op_readdir;
    ops.open = op_open;
    ops.read = op_read;
    ops.ioctl = op_ioctl;
    ops.poll = op_poll;
    ops.release = op_release;
    return ops;
}();

} // namespace

// Body of the loop thread. It polls by itself instead of using libfuse's loop, so that the wake
// pipe can end it while no request is coming in.
void Server::run()
{
    fuse_buf buf{};
    const int fd = fuse_session_fd(se);
    while (!fuse_session_exited(se)) {
        pollfd p[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        // Checked before the session, so a stop wins over requests that are still pending.
        if (p[1].revents != 0)
            break;
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL))
            break;
        const int res = fuse_session_receive_buf(se, &buf);
        // The request can vanish between poll and receive, for example when it is interrupted;
        // that is no reason to stop serving.
        if (res == -EINTR || res == -EAGAIN)
            continue;
        if (res <= 0)
            break;
        fuse_session_process_buf(se, &buf);
    }
    // libfuse allocates this buffer at the first receive and reuses it, but leaves freeing it to
    // the caller.
    std::free(buf.mem);
}

// Returns false with *why set at the first failure, so why must not be null. Whatever was set up
// by then is left to the destructor.
bool Server::start(const std::vector<int> &numbers, std::string *why)
{
    // Comes first because everything below creates files and mounts under /dev, which must be the
    // private one.
    if (!enter_private_dev(why))
        return false;
    if (numbers.empty()) {
        *why = "no unit to serve";
        return false;
    }
    for (size_t i = 0; i < numbers.size(); ++i) {
        // Searches the units added so far, so for 0, 1, 0 the third entry is refused.
        if (by_number(numbers[i]) != nullptr) {
            *why = "unit " + std::to_string(numbers[i]) + " named twice";
            return false;
        }
        Unit u;
        u.number = numbers[i];
        u.ino = 2 + i;
        u.name = "mortix" + std::to_string(numbers[i]);
        u.node = "/dev/" + u.name;
        units.push_back(std::move(u));
    }
    for (const Unit &u : units) {
        struct stat st;
        // lstat does not follow links, so even a dangling symlink counts as taken.
        if (lstat(u.node.c_str(), &st) == 0) {
            *why = u.node + " is already served";
            return false;
        }
    }

    // Gives each Server in this process its own mount directory, even when two start at the same
    // time.
    static std::atomic<unsigned> serial{0};
    mountdir = "/dev/.mortixdev-" + std::to_string(serial++);
    if (mkdir(mountdir.c_str(), 0755) != 0) {
        *why = sys_error(mountdir);
        // An empty mountdir tells the destructor that there is no directory of ours to remove.
        mountdir.clear();
        return false;
    }
    if (pipe2(wake, O_CLOEXEC) != 0) {
        *why = sys_error("pipe");
        return false;
    }

    char prog[] = "mortixdev";
    char opt[] = "-o";
    // Without allow_other the kernel would refuse access to processes of other users.
    char opts[] = "allow_other,fsname=mortixdev,subtype=mortixdev";
    char *argv[] = {prog, opt, opts, nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, argv);
    se = fuse_session_new(&args, &kOps, sizeof kOps, this);
    fuse_opt_free_args(&args);
    if (se == nullptr) {
        *why = "fuse_session_new failed";
        return false;
    }
    if (fuse_session_mount(se, mountdir.c_str()) != 0) {
        *why = "mounting the FUSE device on " + mountdir + " failed";
        return false;
    }
    mounted = true;
    loop = std::thread([this] { run(); });

    // Bind each file over a placeholder in /dev; the lookup this takes is
    // answered by the loop just started.
    for (const Unit &u : units) {
        // O_EXCL makes this fail if the node has appeared since the lstat above, instead of
        // covering a file that belongs to someone else.
        const int fd = open(u.node.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0444);
        if (fd < 0) {
            *why = sys_error(u.node);
            return false;
        }
        close(fd);
        const std::string from = mountdir + "/" + u.name;
        if (mount(from.c_str(), u.node.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            *why = sys_error("binding " + u.node);
            // This node is not in bound yet, so the destructor would not remove its placeholder.
            unlink(u.node.c_str());
            return false;
        }
        bound.push_back(u.node);
    }
    return true;
}

// The order matters: the nodes go first, then parked reads are answered, then the loop is stopped
// and joined, and only then is the session it uses destroyed. Each step checks its own state, so a
// half-finished start() is undone too.
Server::~Server()
{
    for (const std::string &node : bound) {
        // A lazy unmount, so that a file still open does not make it fail as busy. The placeholder
        // can be unlinked only once the mount no longer covers it.
        umount2(node.c_str(), MNT_DETACH);
        unlink(node.c_str());
    }
    {
        std::lock_guard<std::mutex> lk(mu);
        stopping = true;
        for (Unit &u : units) {
            for (const Reader &r : u.readers)
                fuse_reply_err(r.req, ENODEV);
            u.readers.clear();
            for (auto &p : u.polls)
                fuse_pollhandle_destroy(p.second);
            u.polls.clear();
        }
    }
    if (loop.joinable()) {
        const char byte = 1;
        // If the byte cannot be written, the exit flag is the other condition on which run()
        // leaves its loop.
        if (write(wake[1], &byte, 1) != 1)
            fuse_session_exit(se);
        loop.join();
    }
    if (se != nullptr) {
        if (mounted)
            fuse_session_unmount(se);
        fuse_session_destroy(se);
    }
    if (!mountdir.empty())
        rmdir(mountdir.c_str());
    for (int fd : wake)
        if (fd >= 0)
            close(fd);
}

// One line of log text. Unit 0 with pids 10, 11 and 12, a view of 1 and the extra " held_ms=5"
// gives "unit 0 count 3: 10 11 12 held_ms=5 view=1". The view is added only when it is smaller
// than the count.
std::string release_line(const Release &r, const std::string &extra)
{
    std::string s = "unit " + std::to_string(r.unit) + " count " + std::to_string(r.count) + ":";
    for (const int32_t pid : r.pids)
        s += " " + std::to_string(pid);
    s += extra;
    if (r.view < r.count)
        s += " view=" + std::to_string(r.view);
    return s + "\n";
}

// Cuts a plain run of messages by the size each header gives. Empty input is valid and yields
// none. On failure, out keeps the messages found before the bad one.
bool split_messages(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> *out,
                    std::string *why)
{
    size_t at = 0;
    while (at < bytes.size()) {
        const size_t left = bytes.size() - at;
        if (left < mortix::kMsgHeaderBytes) {
            *why = "a header cut short at byte " + std::to_string(at);
            return false;
        }
        const size_t size = mortix::framed_size(bytes.data() + at, left);
        // A size of 0 also has to stop the loop because at would not move on.
        if (size == 0) {
            *why = "the message at byte " + std::to_string(at) + " runs past the end";
            return false;
        }
        out->emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                          bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
        at += size;
    }
    return true;
}

bool is_capture(const std::vector<uint8_t> &bytes)
{
    return bytes.size() >= sizeof mortix_tool::kCaptureMagic &&
           std::memcmp(bytes.data(), mortix_tool::kCaptureMagic, sizeof mortix_tool::kCaptureMagic) == 0;
}

// Only the framing is checked: a message that is itself damaged is queued
// as it stands, so callers can be shown one.
bool split_capture(const std::vector<uint8_t> &bytes, std::vector<std::vector<uint8_t>> *out,
                   std::string *why)
{
    constexpr size_t kFileHeader = mortix_tool::kCaptureFileHeaderBytes;
    constexpr size_t kFrameHeader = mortix_tool::kCaptureFrameHeaderBytes;
    // The size check keeps the version read below inside the buffer, as is_capture() only vouches
    // for the magic.
    if (!is_capture(bytes) || bytes.size() < kFileHeader) {
        *why = "not a capture file (no magic and version)";
        return false;
    }
    const uint32_t version = mortix_tool::get_le32(bytes.data() + sizeof mortix_tool::kCaptureMagic);
    // Version 2 keeps a frame kind in the length word; only message
    // frames are queued, the others are skipped.
    constexpr uint32_t kVersionWithKinds = mortix_tool::kCaptureVersionFacts;
    if (version != mortix_tool::kCaptureVersion && version != kVersionWithKinds) {
        *why = "unsupported capture file version " + std::to_string(version);
        return false;
    }
    size_t at = kFileHeader;
    for (size_t index = 0; at < bytes.size(); ++index) {
        const std::string where = "message " + std::to_string(index) + " at byte " + std::to_string(at);
        if (bytes.size() - at < kFrameHeader) {
            *why = where + ": frame header cut short";
            return false;
        }
        uint32_t length = mortix_tool::get_le32(bytes.data() + at);
        // In the older version the whole word is the length and every frame is a message; in the
        // newer one the upper bits hold the kind and must be masked off before the length is used.
        const uint32_t kind = version == kVersionWithKinds ? length >> mortix_tool::kFrameKindShift
                                                           : mortix_tool::kFrameMessage;
        if (version == kVersionWithKinds)
            length &= mortix_tool::kFrameLengthMask;
        if (kind != mortix_tool::kFrameMessage) {
            // Written as a subtraction so that a large length cannot overflow a sum. It cannot go
            // below zero, since the frame header was found to fit above.
            if (bytes.size() - at - kFrameHeader < length) {
                *why = where + ": runs past the end";
                return false;
            }
            at += kFrameHeader + static_cast<size_t>(length);
            // Cancels the loop's ++index, so error texts number messages only. At index 0 the
            // unsigned value wraps round and the increment brings it back to 0.
            --index; // not a message
            continue;
        }
        // The same range that Device::queue() accepts, so a bad length is reported with its
        // position before anything is queued.
        if (length == 0 || length > kMaxMessage) {
            *why = where + ": length " + std::to_string(length) + " is not 1 to " +
                   std::to_string(kMaxMessage);
            return false;
        }
        if (bytes.size() - at - kFrameHeader < length) {
            *why = where + ": runs past the end";
            return false;
        }
        const auto first = bytes.begin() + static_cast<std::ptrdiff_t>(at + kFrameHeader);
        out->emplace_back(first, first + static_cast<std::ptrdiff_t>(length));
        at += kFrameHeader + static_cast<size_t>(length);
    }
    return true;
}

Device::Device(std::unique_ptr<Server> server) : server_(std::move(server)) {}
Device::~Device() = default;

// why may be null here, unlike in Server::start(), hence the local string. On failure the Server
// is destroyed on return, which undoes its partial setup.
std::unique_ptr<Device> Device::start(const std::vector<int> &units, std::string *why)
{
    auto server = std::make_unique<Server>();
    std::string reason;
    if (!server->start(units, &reason)) {
        if (why != nullptr)
            *why = reason;
        return nullptr;
    }
    return std::unique_ptr<Device>(new Device(std::move(server)));
}

// Copies the message, then lets feed() hand it to a parked reader on the calling thread. True
// means accepted, not read: it may still be waiting in the queue.
bool Device::queue(int unit, const void *msg, size_t size)
{
    if (size == 0 || size > kMaxMessage)
        return false;
    std::lock_guard<std::mutex> lk(server_->mu);
    Unit *u = server_->by_number(unit);
    if (u == nullptr)
        return false;
    const auto *p = static_cast<const uint8_t *>(msg);
    u->messages.emplace_back(p, p + size);
    server_->feed(*u);
    return true;
}

// Parses the whole file before queueing, so a framing error queues nothing. A refusal by queue()
// comes later, and the messages before it stay queued.
bool Device::queue_file(int unit, const std::string &path, std::string *why)
{
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *why = sys_error(path);
        return false;
    }
    std::vector<uint8_t> bytes;
    uint8_t chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) != 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool read_error = std::ferror(f) != 0;
    std::fclose(f);
    // fread returns 0 both at the end and on an error, so ferror has to tell them apart or a cut
    // file would pass as complete.
    if (read_error) {
        *why = path + ": read error";
        return false;
    }
    std::vector<std::vector<uint8_t>> msgs;
    std::string reason;
    const bool ok = is_capture(bytes) ? split_capture(bytes, &msgs, &reason)
                                      : split_messages(bytes, &msgs, &reason);
    if (!ok) {
        *why = path + ": " + reason;
        return false;
    }
    for (const auto &m : msgs) {
        if (!queue(unit, m.data(), m.size())) {
            *why = path + ": unit " + std::to_string(unit) + " refused a message of " +
                   std::to_string(m.size()) + " bytes";
            return false;
        }
    }
    return true;
}

// Applies to release requests handled from now on; 0 makes them succeed again. An unknown unit is
// ignored.
void Device::set_release_error(int unit, int err)
{
    std::lock_guard<std::mutex> lk(server_->mu);
    if (Unit *u = server_->by_number(unit))
        u->release_error = err;
}

// The hook runs on the loop thread before the ioctl is answered, so the caller of the ioctl waits
// while it runs. An empty function turns it off.
void Device::on_release(std::function<void(const Release &)> hook)
{
    std::lock_guard<std::mutex> lk(server_->mu);
    server_->hook = std::move(hook);
}

// Returns a copy, as the loop thread may append to the list at any time.
std::vector<Release> Device::releases() const
{
    std::lock_guard<std::mutex> lk(server_->mu);
    return server_->releases;
}

// Like the other counters below, this is a snapshot and gives 0 for an unknown unit.
size_t Device::queued(int unit) const
{
    std::lock_guard<std::mutex> lk(server_->mu);
    const Unit *u = server_->by_number(unit);
    return u == nullptr ? 0 : u->messages.size();
}

size_t Device::waiting_readers(int unit) const
{
    std::lock_guard<std::mutex> lk(server_->mu);
    const Unit *u = server_->by_number(unit);
    return u == nullptr ? 0 : u->readers.size();
}

size_t Device::waiting_polls(int unit) const
{
    std::lock_guard<std::mutex> lk(server_->mu);
    const Unit *u = server_->by_number(unit);
    return u == nullptr ? 0 : u->polls.size();
}

size_t Device::opens(int unit) const
{
    std::lock_guard<std::mutex> lk(server_->mu);
    const Unit *u = server_->by_number(unit);
    return u == nullptr ? 0 : u->opens;
}

int Device::last_open_flags(int unit) const
{
    std::lock_guard<std::mutex> lk(server_->mu);
    const Unit *u = server_->by_number(unit);
    return u == nullptr ? 0 : u->last_flags;
}

} // namespace mortixdev
