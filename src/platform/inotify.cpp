#include "platform/inotify.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/thread.h"

namespace fernhold::platform {
namespace {

// Room for many events per read; the kernel never splits one event.
constexpr size_t kReadBuffer = 64 * 1024;

util::Error watch_error(const std::string& root, int err) {
  if (err == ENOSPC) {
    return util::Error(fmt::format("watching {}: the system's limit on watched folders "
                                   "(fs.inotify.max_user_watches) is reached",
                                   root),
                       std::make_error_code(std::errc::no_space_on_device));
  }
  return util::Error::from_errno(err).context(fmt::format("watching {}", root));
}

std::string join(const std::string& dir, const char* name) {
  return dir == "/" ? dir + name : dir + "/" + name;
}

// The subdirectories of `dir`, not following links below it (`dir` itself
// only when `follow`); none when it cannot be listed (it went, or may not
// be read).
std::vector<std::string> subdirectories(const std::string& dir, bool follow) {
  std::vector<std::string> out;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return out;
  }
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_dir =
          ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (is_dir) out.push_back(join(dir, e->d_name));
  }
  ::closedir(d);
  return out;
}

}  // namespace

InotifyWatcher::InotifyWatcher(Fd inotify, Fd wake, const std::filesystem::path& root,
                               ChangeSender sender, InotifyOptions options)
    : inotify_(std::move(inotify)),
      wake_(std::move(wake)),
      options_(options),
      translator_(root.native()),
      root_(translator_.root()),
      sender_(std::move(sender)) {}

util::Result<std::unique_ptr<InotifyWatcher>> InotifyWatcher::start(
    const std::filesystem::path& root, ChangeSender sender, InotifyOptions options) {
  Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return util::fail(watch_error(root.native(), errno));
  Fd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return util::fail(watch_error(root.native(), errno));

  std::unique_ptr<InotifyWatcher> w(
      new InotifyWatcher(std::move(inotify), std::move(wake), root, std::move(sender), options));
  if (!w->add_tree(w->root_)) return util::fail(watch_error(w->root_, errno));
  try {
    w->thread_ = start_thread("watcher", [raw = w.get()] { raw->deliver(); });
  } catch (const std::system_error& e) {
    return util::fail(watch_error(w->root_, e.code().value()));
  }
  return w;
}

util::Result<std::unique_ptr<Watcher>> start_watching(const std::filesystem::path& root,
                                                      ChangeSender sender) {
  auto w = InotifyWatcher::start(root, std::move(sender));
  if (!w) return util::fail(std::move(w.error()));
  return std::unique_ptr<Watcher>(std::move(*w));
}

InotifyWatcher::~InotifyWatcher() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    // The counter cannot overflow from one write; the thread wakes on it.
    (void)!::write(wake_.get(), &one, sizeof one);
    thread_.join();
  }
}

std::vector<std::filesystem::path> InotifyWatcher::unwatched() const {
  std::lock_guard lock(mu_);
  return unwatched_;
}

int InotifyWatcher::add_one(const std::string& dir) {
  if (options_.max_watches && translator_.size() >= *options_.max_watches &&
      !translator_.watching(dir)) {
    errno = ENOSPC;
    return -1;
  }
  // The folder may be given through a link; below it links are not
  // followed, as the folder's walk does not follow them.
  const uint32_t mask = inotify::watch_mask() | (dir == root_ ? 0 : IN_DONT_FOLLOW);
  return ::inotify_add_watch(inotify_.get(), dir.c_str(), mask);
}

bool InotifyWatcher::add_tree(const std::string& top) {
  std::vector<std::string> stack{top};
  bool top_watched = false;
  while (!stack.empty()) {
    std::string dir = std::move(stack.back());
    stack.pop_back();
    // Watched before it is listed, so that what is made meanwhile is
    // reported.
    int wd = add_one(dir);
    if (wd < 0) {
      const int err = errno;
      if (err == ENOSPC) {
        std::lock_guard lock(mu_);
        // Met again when the whole tree is watched anew after lost events.
        if (std::find(unwatched_.begin(), unwatched_.end(), dir) == unwatched_.end()) {
          unwatched_.push_back(dir);
        }
      }
      if (dir == top) {
        errno = err;
        return false;
      }
      // Gone meanwhile, unreadable, or no longer a directory: nothing to
      // watch below it.
      continue;
    }
    translator_.watched(wd, dir);
    if (dir == top) top_watched = true;
    for (std::string& sub : subdirectories(dir, dir == root_))
      stack.push_back(std::move(sub));
  }
  watches_.store(translator_.size());
  return top_watched;
}

bool InotifyWatcher::carry_out(std::vector<inotify::Step>& steps) {
  for (inotify::Step& step : steps) {
    switch (step.kind) {
      case inotify::Step::Kind::Send:
        sender_.send(std::move(step.change));
        break;
      case inotify::Step::Kind::SendIfPresent: {
        struct stat st;
        if (::lstat(step.change.path.c_str(), &st) == 0 || errno != ENOENT) {
          sender_.send(std::move(step.change));
        }
        break;
      }
      case inotify::Step::Kind::WatchTree:
        add_tree(step.path);
        break;
      case inotify::Step::Kind::Unwatch:
        for (int wd : translator_.under(step.path)) {
          ::inotify_rm_watch(inotify_.get(), wd);
          translator_.forget(wd);
        }
        watches_.store(translator_.size());
        break;
      case inotify::Step::Kind::Close:
        return false;
    }
  }
  steps.clear();
  watches_.store(translator_.size());
  return true;
}

void InotifyWatcher::deliver() {
  // Allocated, and so aligned for any event header.
  std::vector<char> buffer(kReadBuffer);
  char* const buf = buffer.data();
  std::vector<inotify::Step> steps;
  bool failed_before = false;
  for (;;) {
    struct pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;  // the watcher is being destroyed

    ssize_t n = ::read(inotify_.get(), buf, buffer.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) {
      // Events may be lost: one rescan, and a second failure in a row ends
      // the watcher rather than spinning on a broken descriptor.
      if (failed_before) break;
      failed_before = true;
      steps.push_back(inotify::Step::watch_tree(root_));
      steps.push_back(inotify::Step::send(Change::rescan()));
      if (!carry_out(steps)) break;
      continue;
    }
    failed_before = false;

    bool open = true;
    for (ssize_t at = 0; at < n && open;) {
      const auto* raw = reinterpret_cast<const struct inotify_event*>(buf + at);
      inotify::Event e{raw->wd, raw->mask, raw->cookie,
                       raw->len ? std::string(raw->name, ::strnlen(raw->name, raw->len)) : ""};
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + raw->len);
      translator_.feed(e, steps);
      open = carry_out(steps);
    }
    if (!open) break;
    translator_.flush(steps);
    if (!carry_out(steps)) break;
  }
  // The channel closes once the receiver has taken what was sent.
  sender_ = ChangeSender();
}

}  // namespace fernhold::platform
