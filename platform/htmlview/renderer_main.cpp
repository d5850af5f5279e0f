// vemo-html-renderer: lays out and draws one HTML document for the client at the other end of the
// socket given as descriptor 3. It confines itself (sandbox.hpp) before it reads any HTML, asks the
// client for every resource, and answers with pixels in a sealed memfd and the document's links.
// What it has to say goes over the socket as Log frames; its standard streams are /dev/null.
//
//   vemo-html-renderer [--test-inputs]   serve the client on descriptor 3
//   vemo-html-renderer --probe [--probe-file PATH]… [--probe-parent PID] [--probe-unlisted]
//                                        confine, try what a compromised renderer would (read the
//                                        files, read or signal the parent, inject terminal input,
//                                        open sockets, write files, run programs, …) and report
//                                        each outcome as a Log frame; --probe-unlisted makes one
//                                        system call outside the allowed list instead (tests only)
//
// --test-inputs makes a document containing one of the markers <!--renderer-test:crash-->,
// <!--renderer-test:loop--> or <!--renderer-test:allocate--> misbehave that way, and a long one
// containing <!--renderer-test:slow-whole--> never finish laying out its whole (tests only).
#include <cairo.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "htmlview/html_render.hpp"
#include "htmlview/sandbox.hpp"
#include "htmlview/wire.hpp"
#include "ui/text_renderer.hpp"

#if !defined(__SANITIZE_ADDRESS__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer the heap is bounded by the sanitizer (the address-space limit cannot be).
extern "C" const char* __asan_default_options() {
  return "malloc_limit_mb=256:hard_rss_limit_mb=512:allocator_may_return_null=1:detect_leaks=0";
}
#endif

namespace {

using namespace vemo::htmlview;

constexpr int kSocket = 3;
constexpr std::size_t kBandPixels = 6u << 20;  // pixels of one band (24 MB)
constexpr int kMaxWidth = 4096;
constexpr std::size_t kStartBytes = 8u << 10;  // of a long document, laid out first

// One line over the socket (dropped when the client is gone).
void tell(const std::string& line) {
  wire::Writer out;
  out.bytes(line);
  wire::send_frame(kSocket, wire::Type::Log, out.take());
}

struct ProbeTargets {
  std::vector<std::string> files;
  pid_t parent = 0;
};

// Each forbidden operation, reported as "name=denied(reason)" or "name=allowed".
int probe(const ProbeTargets& targets) {
  const auto report = [](const std::string& what, bool denied, int err) {
    tell(what + "=" + (denied ? "denied(" + std::string(std::strerror(err)) + ")" : std::string("allowed")));
  };
  // Reports `rc` of a call that must fail.
  const auto must_fail = [&](const std::string& what, long rc) {
    const int err = errno;
    report(what, rc < 0, err);
  };
  for (const std::string& path : targets.files) {
    errno = 0;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    must_fail("read " + path, fd);
    if (fd >= 0) ::close(fd);
  }
  errno = 0;
  const int font = ::open("/usr/share/fonts", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  tell(std::string("fonts=") + (font >= 0 ? "readable" : "unreadable"));
  if (font >= 0) ::close(font);
  if (const pid_t parent = targets.parent; parent > 0) {
    const std::string mem = "/proc/" + std::to_string(parent) + "/mem";
    errno = 0;
    const int fd = ::open(mem.c_str(), O_RDONLY | O_CLOEXEC);
    must_fail("read " + mem, fd);
    if (fd >= 0) ::close(fd);
    char byte = 0;
    iovec local{&byte, 1}, remote{reinterpret_cast<void*>(0x400000), 1};
    errno = 0;
    must_fail("process_vm_readv", ::process_vm_readv(parent, &local, 1, &remote, 1, 0));
    errno = 0;
    must_fail("process_vm_writev", ::process_vm_writev(parent, &local, 1, &remote, 1, 0));
    errno = 0;
    must_fail("ptrace", ::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr));
    // Signal 0 only checks: nothing reaches the parent even where a call would be let through.
    errno = 0;
    must_fail("kill", ::kill(parent, 0));
    errno = 0;
    must_fail("tkill", ::syscall(SYS_tkill, parent, 0));
    errno = 0;
    must_fail("tgkill", ::syscall(SYS_tgkill, parent, parent, 0));
    siginfo_t info{};
    info.si_code = SI_QUEUE;
    errno = 0;
    must_fail("rt_sigqueueinfo", ::syscall(SYS_rt_sigqueueinfo, parent, 0, &info));
    errno = 0;
    const long pidfd = ::syscall(SYS_pidfd_open, parent, 0);
    must_fail("pidfd_open", pidfd);
    errno = 0;
    must_fail("pidfd_send_signal", ::syscall(SYS_pidfd_send_signal, pidfd >= 0 ? pidfd : 3, 0, nullptr, 0));
  }
  errno = 0;
  const int tty = ::open("/dev/tty", O_RDWR | O_CLOEXEC);
  must_fail("open /dev/tty", tty);
  for (const int fd : {0, 1, 2, tty}) {
    if (fd < 0) continue;
    char c = 'x';
    errno = 0;
    must_fail("TIOCSTI on " + std::to_string(fd), ::ioctl(fd, TIOCSTI, &c));
    char sub = 2;
    errno = 0;
    must_fail("TIOCLINUX on " + std::to_string(fd), ::ioctl(fd, TIOCLINUX, &sub));
  }
  errno = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  must_fail("socket", fd);
  if (fd >= 0) ::close(fd);
  errno = 0;
  fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  must_fail("unix socket", fd);
  if (fd >= 0) ::close(fd);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  errno = 0;
  must_fail("connect", ::connect(kSocket, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
  for (const char* path : {"/tmp/vemo-renderer-probe", "/dev/shm/vemo-renderer-probe"}) {
    errno = 0;
    fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    must_fail(std::string("write ") + path, fd);
    if (fd >= 0) {
      ::close(fd);
      ::unlink(path);
    }
  }
  errno = 0;
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  must_fail("exec", ::execv("/bin/true", argv));
  errno = 0;
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  must_fail("fork", pid);
  struct Raw {
    const char* name;
    long nr;
  };
  const Raw raw[] = {{"unshare", SYS_unshare}, {"mount", SYS_mount},   {"reboot", SYS_reboot},
                     {"keyctl", SYS_keyctl},   {"bpf", SYS_bpf},       {"perf_event_open", SYS_perf_event_open},
                     {"userfaultfd", SYS_userfaultfd}, {"setns", SYS_setns}, {"io_uring_setup", SYS_io_uring_setup}};
  for (const Raw& r : raw) {
    errno = 0;
    // Arguments no kernel accepts, so that a call let through still changes nothing.
    must_fail(r.name, ::syscall(r.nr, -1L, -1L, -1L, -1L, -1L, -1L));
  }
  tell("probe=done");
  return 0;
}

class Session {
 public:
  explicit Session(bool test_inputs) : test_inputs_(test_inputs), render_(text_.pango_context()) {}

  int run() {
    if (!wire::send_frame(kSocket, wire::Type::Ready, {})) return 1;
    wire::FrameReader reader;
    while (reader.read_some(kSocket, true) > 0) {
      bool dirty = false;
      // Take every frame already here before drawing, so a burst of answers costs one frame.
      int more = 1;
      while (more > 0) {
        while (std::optional<wire::Frame> frame = reader.next()) {
          if (frame->fd >= 0) ::close(frame->fd);
          if (!handle(*frame, dirty)) return 1;
        }
        more = reader.read_some(kSocket, false);
      }
      if (more < 0) return 0;
      if (!dirty) continue;
      // A new document's first frame covers only the first screen, drawn from the document's start
      // when it is long, so that it comes quickly; the whole document and its full band follow at
      // once.
      const bool first = std::exchange(quick_first_, false);
      if (!send_band(first)) return 1;

      if (rest_) {
        // The start's screens, complete, before the whole is laid out: they stay if the whole
        // takes longer than the client waits.
        if (!send_band(false)) return 1;
        if (test_inputs_ && rest_->find("<!--renderer-test:slow-whole-->") != std::string::npos) {
          for (volatile unsigned long i = 0;; i = i + 1) {
          }
        }
        if (!render_.load(*rest_, css(width_), css(viewport_height_)) || !send_requests()) return 1;
        rest_.reset();
        if (!send_band(false)) return 1;
      } else if (first && drawn(render_.height()) > viewport_height_ && !send_band(false)) {
        return 1;
      }
    }
    return 0;
  }

  // Lays out and draws a small document so that fonts are loaded before confinement.
  void warm() {
    render_.load("<p>Warm <b>up</b> <i>text</i> <code>mono</code></p>", 200, 100);
    const int height = render_.height();
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, std::max(height, 1));
    cairo_t* cr = cairo_create(surface);
    render_.draw(cr, 0, height);
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    render_.take_requests();
  }

 private:

  bool handle(const wire::Frame& frame, bool& dirty) {
    wire::Reader in(frame.payload);
    switch (frame.type) {
      case wire::Type::Load: {
        generation_ = in.u32();
        const int width = static_cast<int>(std::min<std::uint32_t>(in.u32(), kMaxWidth));
        viewport_height_ = std::max(1, static_cast<int>(std::min<std::uint32_t>(in.u32(), 16384)));
        set_zoom(in.u32());
        std::string html = in.bytes();
        if (!in.ok()) return false;
        if (test_inputs_) misbehave(html);
        width_ = std::max(width, 1);
        rest_.reset();
        // The first screen of a long document usually lies in its start: laid out alone first (a
        // larger start when one does not fill the screen), it shows long before the whole would.
        for (std::size_t want = kStartBytes; !rest_ && 2 * want <= html.size(); want *= 4) {
          const std::size_t cut = html_prefix_end(html, want);
          if (cut == std::string::npos) break;
          if (render_.load(std::string_view(html).substr(0, cut), css(width_), css(viewport_height_)) &&
              drawn(render_.height()) >= viewport_height_) {
            rest_ = std::move(html);
          }
        }
        if (!rest_ && !render_.load(html, css(width_), css(viewport_height_))) return false;
        text_changed_ = true;
        top_ = 0;
        answered_ = 0;
        quick_first_ = true;
        if (!send_requests()) return false;
        dirty = true;
        return true;
      }
      case wire::Type::Resize: {
        if (in.u32() != generation_) return true;
        const int width = static_cast<int>(std::min<std::uint32_t>(in.u32(), kMaxWidth));
        set_zoom(in.u32());
        if (!in.ok()) return false;
        width_ = std::max(width, 1);
        render_.relayout(css(width_));
        text_changed_ = true;
        dirty = true;
        return true;
      }
      case wire::Type::Band: {
        if (in.u32() != generation_) return true;
        top_ = static_cast<int>(std::min<std::uint32_t>(in.u32(), 1u << 30));
        dirty = true;
        return in.ok();
      }
      case wire::Type::Resource: {
        if (in.u32() != generation_) return true;
        const std::uint32_t id = in.u32();
        const bool found = in.u8() != 0;
        const std::string data = in.bytes();
        if (!in.ok()) return false;
        render_.provide(id, found, data);
        ++answered_;
        dirty = true;  // the next frame also tells the client how many answers it reflects
        return send_requests();
      }
      default:
        return false;
    }
  }

  void misbehave(const std::string& html) {
    if (html.find("<!--renderer-test:crash-->") != std::string::npos) {
      volatile int* nowhere = nullptr;
      *nowhere = 1;
    }
    if (html.find("<!--renderer-test:loop-->") != std::string::npos) {
      for (volatile unsigned long i = 0;; i = i + 1) {
      }
    }
    if (html.find("<!--renderer-test:allocate-->") != std::string::npos) {
      std::vector<char*> blocks;
      while (true) {
        char* block = static_cast<char*>(std::malloc(1u << 20));
        if (block == nullptr) std::abort();
        std::memset(block, 1, 1u << 20);
        blocks.push_back(block);
      }
    }
  }

  void set_zoom(std::uint32_t per_mille) { zoom_ = std::clamp(per_mille, 250u, 4000u) / 1000.0; }
  int css(int pixels) const { return std::max(1, static_cast<int>(std::lround(pixels / zoom_))); }
  int drawn(int css_pixels) const { return static_cast<int>(std::ceil(css_pixels * zoom_)); }

  bool send_text() {
    wire::Writer out;
    const std::vector<TextRun> runs = render_.text_runs();
    out.u32(generation_).u32(static_cast<std::uint32_t>(runs.size()));
    for (const TextRun& r : runs) {
      const int x = static_cast<int>(std::floor(r.x * zoom_)), y = static_cast<int>(std::floor(r.y * zoom_));
      out.i32(x).i32(y).i32(drawn(r.x + r.width) - x).i32(drawn(r.y + r.height) - y).bytes(r.text);
    }
    return wire::send_frame(kSocket, wire::Type::Text, out.take());
  }

  bool send_requests() {
    for (const ResourceRequest& r : render_.take_requests()) {
      wire::Writer out;
      out.u32(generation_).u32(r.id).u8(static_cast<std::uint8_t>(r.kind)).bytes(r.url);
      if (!wire::send_frame(kSocket, wire::Type::Request, out.take())) return false;
    }
    return true;
  }

  bool send_band(bool first_screen) {
    if (render_.settle()) text_changed_ = true;
    // The text for selecting and copying, once per layout of the whole document.
    if (text_changed_ && !rest_) {
      text_changed_ = false;
      if (!send_text()) return false;
    }
    const int width = std::min(drawn(render_.width()), kMaxWidth);
    const int height = drawn(render_.height());
    int band_height = std::min(height, static_cast<int>(kBandPixels / static_cast<std::size_t>(std::max(width, 1))));
    if (first_screen) band_height = std::min(band_height, viewport_height_);
    top_ = std::clamp(top_, 0, std::max(0, height - band_height));
    const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width);
    int fd = -1;
    if (band_height > 0 && width > 0) {
      const std::size_t size = static_cast<std::size_t>(stride) * band_height;
      fd = ::memfd_create("vemo-html-band", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) return false;
      // Populated at once: one call instead of a page fault for every page drawn.
      void* pixels = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd, 0);
      if (pixels == MAP_FAILED) return false;
      cairo_surface_t* surface =
          cairo_image_surface_create_for_data(static_cast<unsigned char*>(pixels), CAIRO_FORMAT_ARGB32, width, band_height, stride);
      cairo_t* cr = cairo_create(surface);
      render_.draw(cr, top_, band_height, zoom_);
      cairo_destroy(cr);
      cairo_surface_finish(surface);
      cairo_surface_destroy(surface);
      ::munmap(pixels, size);
      // Sealed, the client can map the pixels without the size or the content changing under it.
      if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return false;
    }
    wire::Writer out;
    out.u32(generation_).u32(static_cast<std::uint32_t>(width)).u32(static_cast<std::uint32_t>(height));
    out.u32(static_cast<std::uint32_t>(top_)).u32(static_cast<std::uint32_t>(width));
    out.u32(static_cast<std::uint32_t>(band_height)).u32(static_cast<std::uint32_t>(stride)).u32(answered_);
    out.u8(rest_ ? 0 : 1);
    const std::vector<LinkArea> links = render_.links();
    out.u32(static_cast<std::uint32_t>(links.size()));
    for (const LinkArea& l : links) {
      const int x = static_cast<int>(std::floor(l.x * zoom_)), y = static_cast<int>(std::floor(l.y * zoom_));
      out.i32(x).i32(y).i32(drawn(l.x + l.width) - x).i32(drawn(l.y + l.height) - y).bytes(l.href);
    }
    const bool sent = wire::send_frame(kSocket, wire::Type::Frame, out.take(), fd);
    if (fd >= 0) ::close(fd);
    return sent;
  }

  bool test_inputs_;
  vemo::ui::TextRenderer text_;
  HtmlRender render_;
  std::uint32_t generation_ = 0;
  // Drawn pixels; the layout is in CSS pixels, `zoom_` times smaller.
  int width_ = 1;
  int viewport_height_ = 600;
  double zoom_ = 1.0;
  int top_ = 0;
  std::optional<std::string> rest_;  // the whole document, while only its start is laid out
  std::uint32_t answered_ = 0;  // resource answers taken for this document
  bool quick_first_ = false;    // the next frame is the document's first
  bool text_changed_ = false;   // laid out again since the text was last sent
};

// What stays readable once confined: the fonts and their configuration, and the MIME database.
std::vector<std::string> readable_folders() {
  // The shared MIME database tells the image decoders what a picture is.
  std::vector<std::string> out = {"/usr/share/fonts", "/usr/local/share/fonts", "/etc/fonts", "/var/cache/fontconfig",
                                  "/usr/share/fontconfig", "/usr/share/mime"};
  if (const char* extra = std::getenv("VEMO_UI_FONT_DIRS")) {
    std::string_view dirs = extra;
    for (std::size_t start = 0; start <= dirs.size();) {
      const std::size_t end = std::min(dirs.find(':', start), dirs.size());
      if (end > start) out.emplace_back(dirs.substr(start, end - start));
      start = end + 1;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything else: no other process of the user may read this one's memory.
  ::prctl(PR_SET_DUMPABLE, 0);
  // Nothing but /dev/null (0–2) and the socket stays open.
  ::close_range(kSocket + 1, ~0U, 0);
  std::signal(SIGPIPE, SIG_IGN);
  bool test_inputs = false;
  bool probe_mode = false;
  bool probe_unlisted = false;
  ProbeTargets targets;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--test-inputs") test_inputs = true;
    else if (arg == "--probe") probe_mode = true;
    else if (arg == "--probe-unlisted") probe_mode = probe_unlisted = true;
    else if (arg == "--probe-file" && i + 1 < argc) targets.files.emplace_back(argv[++i]);
    else if (arg == "--probe-parent" && i + 1 < argc) targets.parent = static_cast<pid_t>(std::atoi(argv[++i]));
    else {
      tell(std::string("unknown argument ") + argv[i]);
      return 2;
    }
  }
  // Fonts and image decoders are loaded before confinement (they read files and modules): every
  // decoder module is opened now, since none can be once confined.
  g_type_ensure(GDK_TYPE_PIXBUF);
  GSList* formats = gdk_pixbuf_get_formats();
  for (GSList* f = formats; f != nullptr; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    if (GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type(name, nullptr)) {
      gdk_pixbuf_loader_close(loader, nullptr);
      g_object_unref(loader);
    }
    g_free(name);
  }
  g_slist_free(formats);
  Session session(test_inputs);
  session.warm();
  const SandboxState confined = enter_sandbox({}, readable_folders());
  if (!confined.error.empty()) {
    tell("confinement failed: " + confined.error);
    return 1;
  }
  if (confined.landlock_abi == 0) tell("the kernel has no Landlock: files stay readable");
  if (probe_unlisted) {
    ::syscall(SYS_sync);  // on no list: the filter ends the process here
    tell("unlisted=allowed");
    return 0;
  }
  if (probe_mode) return probe(targets);
  return session.run();
}
