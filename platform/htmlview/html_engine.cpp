// HtmlEngine: renderer processes, the protocol's client side, resource answers and frames.
#include "htmlview/html_engine.hpp"

#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "base/log.hpp"
#include "base/web_address.hpp"
#include "htmlview/data_url.hpp"
#include "htmlview/renderer_frames.hpp"
#include "htmlview/spawn.hpp"
#include "htmlview/wire.hpp"
#include "net/client_config.hpp"
#include "net/http_client.hpp"
#include "ui/paint.hpp"

namespace vemo::htmlview {

namespace {

using Clock = std::chrono::steady_clock;
namespace web = ui::web;

using frames::kMaxWidth;
// Largest decoded document that send(LoadUrl) accepts, 32 << 20 bytes (32 MiB). A larger one fails
// the load just as an address that is not HTML does.
constexpr std::size_t kMaxHtml = 32u << 20;

// The document of a "data:text/html…" address; nothing for any other address.
std::optional<std::string> html_of(std::string_view url) {
  // Parameters such as charset do not matter, because decode_data_url cuts the type at the first
  // ';'; a type other than text/html refuses the address.
  std::string type, bytes;
  if (!decode_data_url(url, type, bytes) || type != "text/html") return std::nullopt;
  return bytes;
}

// A frame's pixels: a read-only mapping of the renderer's sealed memfd.
struct Band {
  // MAP_FAILED means there is no mapping, so a band from a frame with zero width or height unmaps
  // nothing when it is destroyed.
  void* map = MAP_FAILED;
  std::size_t size = 0;
  // Draws straight from the mapping, so it has to be destroyed before the munmap, which is the
  // order the destructor keeps.
  cairo_surface_t* surface = nullptr;
  // Document row of the band's first pixel row; the width and height are those of the band in
  // pixels, not of the document.
  int top = 0;
  int width = 0;
  int height = 0;
  ~Band() {
    if (surface) cairo_surface_destroy(surface);
    if (map != MAP_FAILED) ::munmap(map, size);
  }
};

// A link area taken from a frame; link_at searches these in document coordinates, after undoing
// the fit scale and scroll.
struct Link {
  ui::Rect rect;  // document coordinates
  std::string href;
};

// One piece of the document's text with its box; select and selected_text work on indexes into the
// list of these.
struct Run {
  ui::Rect rect;  // document coordinates
  std::string text;
};

// Everything the engine thread needs to start a load. send fills it under mu with copies of the
// rules and parts, so later changes to those on the UI side do not reach a queued load.
struct LoadCommand {
  std::uint32_t generation;
  std::string html;
  int width;
  int viewport_height;
  int zoom;  // per mille
  web::ContentRules rules;
  std::map<std::string, std::string> parts;
};
// Lays out the current document again at a new width and zoom; the engine thread ignores it unless
// its generation is still the loaded one.
struct ResizeCommand {
  std::uint32_t generation;
  int width;
  int zoom;
};
// Asks for the pixels that start at document row top; a negative top is sent as 0.
struct BandCommand {
  std::uint32_t generation;
  int top;
};
using IoCommand = std::variant<LoadCommand, ResizeCommand, BandCommand>;

// One renderer process and its end of the socket pair; out holds encoded frames not yet written. A
// default Renderer has pid -1 and socket -1 and counts as not running.
struct Renderer {
  pid_t pid = -1;
  int socket = -1;
  wire::FrameReader reader;
  std::string out;
  bool ready = false;  // said it is waiting for a document
  int lines = 0;       // Log frames taken from it
  bool running() const { return pid > 0; }
};

}  // namespace

// Held by a shared_ptr, and self is a weak pointer to it, so a network callback that outlives the
// engine finds the pointer expired instead of reaching a freed object.
struct HtmlEngine::Impl {
  EngineOptions options;
  std::string program;
  // Set once in the constructor: the renderer program is an executable regular file.
  bool usable = false;

  // UI thread only.
  std::optional<std::string> waiting_html;  // a load that waits for a width
  int width = 0;
  int viewport_height = 600;
  int zoom = 1000;  // per mille: the viewport's scale
  web::ContentRules rules;
  std::map<std::string, std::string> parts;
  // Incremented by every load and every Stop. Frames, requests and answers that carry an older
  // generation are dropped, so a document replaced in the middle of its load never shows.
  std::uint32_t generation = 0;
  ui::Rect last_area;
  // Top of the band last asked for, so paint does not queue the same BandCommand on every frame; a
  // load or resize sets it back to -1 so the next request goes through.
  int asked_band_top = -1;
  double scroll_x = 0;  // drawn pixels the document is scrolled sideways

  // Shared with the engine thread.
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // notified with every event
  std::vector<web::Event> events;
  std::deque<IoCommand> commands;
  std::vector<std::pair<std::uint32_t, std::string>> answers;  // (generation, Resource frame)
  // Replaced whole, only under mu, and paint draws it while holding mu, so a band is never swapped
  // out in the middle of a paint.
  std::shared_ptr<Band> band;
  int doc_width = 0;
  int doc_height = 0;
  std::vector<Link> links;
  std::vector<Run> runs;  // the document's text in reading order
  std::optional<std::pair<std::size_t, std::size_t>> selection;  // first and last run, inclusive
  LoadState state = LoadState::Empty;
  std::uint32_t shown_generation = 0;
  // Resource requests of the current load, the answers sent for them, and how many of those the
  // latest frame reflects: equal counts mean the document is complete.
  std::size_t requested = 0;
  std::size_t answers_sent = 0;
  std::size_t answers_shown = 0;
  bool whole_shown = false;  // the latest frame is of the whole document, not only its start
  // Network fetches started since construction; loads never reset it, and network_requests reports
  // it.
  std::size_t net_requests = 0;
  // True once the renderer started ahead has sent Ready; it is cleared when a load takes that
  // renderer as current.
  bool spare_ready = false;
  pid_t renderer_pid = -1;
  std::size_t fetching = 0;  // network requests without an answer yet
  bool stop = false;
  // Eventfd that wake() writes to, breaking the engine thread out of poll when commands or fetched
  // answers arrive.
  int wake_fd = -1;

  // Engine thread only.
  Renderer current;
  Renderer spare;
  // Killed renderers not yet reaped; while any remain, the loop polls at most 100 ms at a time so
  // reap can collect them.
  std::vector<pid_t> ended;
  // Generation of the load the current renderer works on; it is compared with latest_generation to
  // tell whether results still matter to the UI.
  std::uint32_t io_generation = 0;
  web::ContentRules io_rules;
  std::map<std::string, std::string> io_parts;
  // When set, the current renderer has to send a frame by then, or the load fails in the loop.
  std::optional<Clock::time_point> deadline;
  // Network images fetched for the current load, checked against options.max_images.
  std::size_t fetched = 0;
  // Whether a frame has arrived for this load; it decides whether on_frame posts LoadFinished and
  // whether fail keeps the start already shown.
  bool first_frame = false;
  std::unique_ptr<net::http::client> http;
  std::thread thread;

  // Several wakes before the loop reads the eventfd add up in its counter and wake poll once; the
  // result of the write is ignored.
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }

  // Callers hold mu. The queue keeps at most 512 events and drops the oldest first, so it stays
  // bounded while the UI does not drain it.
  void post(web::EventKind kind, std::string url = {}, std::string detail = {}) {
    if (events.size() >= 512) events.erase(events.begin());
    events.push_back({kind, std::move(url), std::move(detail)});
    changed.notify_all();
  }

  // ---- engine thread ----

  Renderer spawn() {
    // The renderer gets only LANG and, when set, VEMO_UI_FONT_DIRS in its environment, plus one
    // end of a socket pair; that end is closed here once spawn_detached returns. On failure the
    // Renderer returned has pid -1.
    Renderer r;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return r;
    std::vector<std::string> args;
    if (options.test_inputs) args.emplace_back("--test-inputs");
    std::vector<std::string> env{"LANG=C.UTF-8"};
    if (const char* fonts = std::getenv("VEMO_UI_FONT_DIRS")) env.push_back(std::string("VEMO_UI_FONT_DIRS=") + fonts);
    const Spawned spawned = spawn_detached(program, args, env, pair[1]);
    ::close(pair[1]);
    if (spawned.pid < 0) {
      ::close(pair[0]);
      vemo::log::warn("html view: couldn't start the renderer", {{"error", std::strerror(spawned.error)}});
      return r;
    }
    // Warns once per process, however many renderers start, whenever any of the four namespaces
    // was refused.
    static std::atomic<bool> told{false};
    if (spawned.namespaces != "user,pid,net,ipc" && !told.exchange(true)) {
      vemo::log::warn("html view: the kernel refused the renderer some namespaces", {{"detail", spawned.namespaces}});
    }
    // The client's end is made non-blocking so reads and writes in the loop never wait on the
    // renderer.
    const pid_t pid = spawned.pid;
    ::fcntl(pair[0], F_SETFL, ::fcntl(pair[0], F_GETFL) | O_NONBLOCK);
    r.pid = pid;
    r.socket = pair[0];
    return r;
  }

  // Kills the process outright, queues its pid for reaping, closes the socket and resets r, which
  // drops any unread input and unsent output.
  void retire(Renderer& r) {
    if (r.pid > 0) {
      ::kill(r.pid, SIGKILL);
      ended.push_back(r.pid);
    }
    if (r.socket >= 0) ::close(r.socket);
    r = Renderer{};
  }

  void reap() {
    // waitpid returns nonzero once the child is collected or on error; either way the pid leaves
    // the list.
    std::erase_if(ended, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
  }

  // Always stops the current renderer. If the UI still wants this load, fail either keeps the
  // start already shown as final or marks the load Failed with a LoadFailed event; for an older
  // generation it changes nothing on the UI side.
  void fail(const std::string& why) {
    retire(current);
    deadline.reset();
    std::lock_guard lock(mu);
    if (io_generation != generation_seen()) return;
    if (first_frame && state == LoadState::Shown) {
      // Screens already shown stay: a document whose whole layout takes too long (or whose renderer
      // ends after its start) keeps what the reader is looking at instead of turning into text
      // under the reader's eyes. Nothing more will come for it.
      whole_shown = true;
      // Equal counts make wait_complete and needs_frame treat the document as complete.
      answers_sent = answers_shown = requested;
      changed.notify_all();
      vemo::log::warn("html view: renderer stopped after the document's start was shown", {{"error", why}});
      return;
    }
    state = LoadState::Failed;
    band.reset();
    links.clear();
    doc_height = 0;
    post(web::EventKind::LoadFailed, {}, why);
    vemo::log::warn("html view: renderer failed", {{"error", why}});
  }

  // The generation the UI last asked for (under mu).
  std::uint32_t generation_seen() const { return latest_generation.load(); }
  // Written by the UI thread under mu whenever generation changes. It is atomic, so the engine
  // thread can also compare against it without the lock.
  std::atomic<std::uint32_t> latest_generation{0};

  // Only appends; the bytes go out the next time the loop calls write_renderer.
  void queue(Renderer& r, wire::Type type, const std::string& payload) { r.out += wire::encode(type, payload); }

  // A load always runs on a fresh process: the old one is killed, and the spare becomes current if
  // it runs, otherwise a new one is spawned, so nothing of the previous document is left in the
  // renderer.
  void run_command(IoCommand& command) {
    if (auto* load = std::get_if<LoadCommand>(&command)) {
      retire(current);
      current = spare.running() ? std::move(spare) : spawn();
      spare = Renderer{};
      {
        std::lock_guard lock(mu);
        spare_ready = false;
        renderer_pid = current.pid;
      }
      io_generation = load->generation;
      io_rules = std::move(load->rules);
      io_parts = std::move(load->parts);
      fetched = 0;
      first_frame = false;
      if (http) http->cancel_all();
      if (!current.running()) {
        fail("the renderer could not be started");
        return;
      }
      wire::Writer w;
      // Load payload order: generation, width, viewport height, zoom per mille, then the document
      // bytes.
      w.u32(load->generation).u32(static_cast<std::uint32_t>(load->width)).u32(static_cast<std::uint32_t>(load->viewport_height));
      w.u32(static_cast<std::uint32_t>(load->zoom));
      w.bytes(load->html);
      queue(current, wire::Type::Load, w.take());
      // The renderer has answer_timeout to reply; a Ready from it starts that time again.
      deadline = Clock::now() + options.answer_timeout;
    } else if (auto* resize = std::get_if<ResizeCommand>(&command)) {
      // A resize or band request for an older load, or with no renderer running, is dropped. These
      // requests start the deadline only when none is set and never push it back.
      if (resize->generation != io_generation || !current.running()) return;
      wire::Writer w;
      w.u32(resize->generation).u32(static_cast<std::uint32_t>(resize->width)).u32(static_cast<std::uint32_t>(resize->zoom));
      queue(current, wire::Type::Resize, w.take());
      if (!deadline) deadline = Clock::now() + options.answer_timeout;
    } else if (auto* b = std::get_if<BandCommand>(&command)) {
      if (b->generation != io_generation || !current.running()) return;
      wire::Writer w;
      w.u32(b->generation).u32(static_cast<std::uint32_t>(std::max(0, b->top)));
      queue(current, wire::Type::Band, w.take());
      if (!deadline) deadline = Clock::now() + options.answer_timeout;
    }
  }

  // Resource payload: io_generation, the renderer's request id, one byte for found, then the data.
  void answer(std::uint32_t id, bool found, std::string_view data) {
    wire::Writer w;
    w.u32(io_generation).u32(id).u8(found ? 1 : 0).bytes(data);
    queue(current, wire::Type::Resource, w.take());
    count_answer();
  }

  // Only answers for the load the UI still wants count, which keeps answers_sent comparable with
  // requested.
  void count_answer() {
    std::lock_guard lock(mu);
    if (io_generation == latest_generation.load()) ++answers_sent;
  }

  // Created on the first remote image and then kept. If creation fails, http stays empty and each
  // such request is answered as not found; a CA file that cannot be loaded leaves the default TLS
  // settings.
  void ensure_http() {
    if (http) return;
    net::http::ClientOptions o;
    o.user_agent = "Vemo Mail";
    o.timeout = options.image_timeout;
    o.max_body_bytes = options.max_image_bytes;
    o.allow_plain_http = options.allow_plain_http_images;
    o.follow_redirects = true;
    if (!options.extra_ca_file.empty()) {
      auto tls = net::ClientConfig::create({options.extra_ca_file});
      if (tls) o.tls = *tls;
    }
    auto client = net::http::client::create(o);
    if (client) http = std::move(*client);
  }

  // The inline part a cid: address names: its Content-ID as written, else one that differs only in
  // case (senders are not consistent).
  const std::string* inline_part(const std::string& content_id) const {
    // The exact key is tried first, so it wins over any variant in case; the fallback compares
    // byte by byte with ASCII case folding.
    if (auto it = io_parts.find(content_id); it != io_parts.end()) return &it->second;
    for (const auto& [key, bytes] : io_parts) {
      if (key.size() == content_id.size() &&
          std::equal(key.begin(), key.end(), content_id.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          })) {
        return &bytes;
      }
    }
    return nullptr;
  }

  // cid: addresses are answered from the inline parts, and other non-remote addresses are refused.
  // Remote ones are fetched only when they are images, allowed by the rules and within max_images.
  // Every request of the current load gets an answer, found or not, so answers_sent can reach
  // requested.
  void on_request(const wire::Frame& frame) {
    const std::optional<frames::Request> request = frames::parse_request(frame.payload);
    if (!request) return fail("the renderer sent a broken request");
    const std::uint32_t gen = request->generation;
    const std::uint32_t id = request->id;
    const wire::Kind kind = request->kind;
    const std::string& url = request->url;
    if (gen != io_generation) return;
    {
      std::lock_guard lock(mu);
      if (gen == latest_generation.load()) ++requested;
    }
    const web_address::Address address = web_address::classify(url);
    if (address.kind == web_address::Kind::ContentId) {
      const std::string* part = inline_part(address.content_id);
      return part ? answer(id, true, *part) : answer(id, false, {});
    }
    if (address.kind != web_address::Kind::Remote) return answer(id, false, {});
    const char* type = kind == wire::Kind::Image ? "image" : "style-sheet";
    if (kind != wire::Kind::Image || io_rules.blocks(address.url, type) || fetched >= options.max_images) {
      answer(id, false, {});
      std::lock_guard lock(mu);
      post(web::EventKind::RequestBlocked, address.url, "blocked by a content rule");
      return;
    }
    ensure_http();
    if (!http) return answer(id, false, {});
    ++fetched;
    {
      std::lock_guard lock(mu);
      ++net_requests;
      ++fetching;
    }
    // The callback may run after the engine is gone, so it holds only a weak pointer. It passes
    // the encoded answer to the loop through answers and wake instead of writing to the socket.
    std::weak_ptr<Impl> weak = self;
    http->send(net::http::Request{"GET", address.url, {}, {}}, [weak, gen, id](Result<net::http::Response> response) {
      auto impl = weak.lock();
      if (!impl) return;
      const bool ok = response && response->ok();
      wire::Writer w;
      // A failed fetch or a status that is not ok is answered as not found, with no bytes.
      w.u32(gen).u32(id).u8(ok ? 1 : 0).bytes(ok ? std::string_view(response->body) : std::string_view{});
      std::lock_guard lock(impl->mu);
      impl->answers.emplace_back(gen, w.take());
      --impl->fetching;
      impl->changed.notify_all();
      impl->wake();
    });
  }

  // Checks the frame, maps its pixels into a new Band and publishes it under mu only if the UI
  // still wants this generation. A broken frame, or pixels that are missing or cannot be mapped as
  // fixed, fails the load.
  void on_frame(wire::Frame& frame) {
    // The descriptor is taken out of the frame, so read_renderer does not close it twice, and
    // Closer closes it on every return; the mapping keeps the pixels after it is closed.
    const int fd = std::exchange(frame.fd, -1);
    struct Closer {
      int fd;
      ~Closer() {
        if (fd >= 0) ::close(fd);
      }
    } closer{fd};
    std::optional<frames::Frame> f = frames::parse_frame(frame.payload);
    if (!f) return fail("the renderer sent a broken frame");
    if (f->generation != io_generation) return;
    const std::uint32_t gen = f->generation;
    const int doc_w = f->doc_width, doc_h = f->doc_height;
    const std::uint32_t answered = f->answered;
    const bool whole = f->whole;
    std::vector<Link> frame_links;
    frame_links.reserve(f->links.size());
    for (frames::Box& l : f->links) {
      frame_links.push_back({ui::Rect::from_xywh(l.x, l.y, l.width, l.height), std::move(l.text)});
    }
    auto next = std::make_shared<Band>();
    next->top = f->top;
    next->width = f->band_width;
    next->height = f->band_height;
    if (f->band_height > 0 && f->band_width > 0) {
      if (fd < 0) return fail("the renderer sent a frame without pixels");
      const std::optional<frames::Pixels> pixels = frames::map_pixels(fd, *f);
      if (!pixels) return fail("the renderer sent pixels that could still change or could not be mapped");
      next->map = pixels->map;
      next->size = pixels->size;
      next->surface = cairo_image_surface_create_for_data(static_cast<unsigned char*>(next->map), CAIRO_FORMAT_ARGB32,
                                                          f->band_width, f->band_height, f->stride);
    }
    deadline.reset();
    // Only the start is laid out: the whole has its own time, after which the start stays.
    if (!whole) deadline = Clock::now() + options.layout_timeout;
    const bool first = !first_frame;
    first_frame = true;
    {
      std::lock_guard lock(mu);
      if (gen == latest_generation.load()) {
        band = std::move(next);
        doc_width = doc_w;
        doc_height = doc_h;
        links = std::move(frame_links);
        state = LoadState::Shown;
        shown_generation = gen;
        answers_shown = answered;
        whole_shown = whole;
        if (first) post(web::EventKind::LoadFinished);
        post(web::EventKind::ContentChanged);
      }
    }
    // Once the current renderer has shown something, a spare is started ahead so the next load can
    // skip process start-up.
    if (!spare.running()) spare = spawn();
  }

  // Text runs replace the old ones only for the generation the UI wants. The selection is dropped
  // because its indexes pointed into the old runs.
  void on_text(const wire::Frame& frame) {
    std::optional<frames::Text> t = frames::parse_text(frame.payload);
    if (!t) return fail("the renderer sent broken text");
    const std::uint32_t gen = t->generation;
    std::vector<Run> text;
    text.reserve(t->runs.size());
    for (frames::Box& r : t->runs) text.push_back({ui::Rect::from_xywh(r.x, r.y, r.width, r.height), std::move(r.text)});
    if (gen != io_generation) return;
    std::lock_guard lock(mu);
    if (gen != latest_generation.load()) return;
    runs = std::move(text);
    selection.reset();
  }

  // The run nearest a document point: on its line first, then across.
  std::optional<std::size_t> run_near(ui::Point p) const {
    // Vertical distance is weighted by a million, so any run on the point's line beats a run on
    // another line that is nearer sideways. A point 5 px above a run scores 5000000, one 300 px
    // beside a run on its line scores 300, and one inside a run scores 0.
    std::optional<std::size_t> best;
    double best_distance = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
      const ui::Rect& r = runs[i].rect;
      const double dy = p.y < r.top ? r.top - p.y : p.y > r.bottom ? p.y - r.bottom : 0;
      const double dx = p.x < r.left ? r.left - p.x : p.x > r.right ? p.x - r.right : 0;
      const double distance = dy * 1e6 + dx;
      if (!best || distance < best_distance) {
        best = i;
        best_distance = distance;
      }
    }
    return best;
  }

  // A renderer's Log line, into the client's log: printable characters only, a few lines per renderer.
  static void log_line(Renderer& r, const wire::Frame& frame) {
    const std::optional<std::string> line = frames::parse_log(frame.payload);
    // Only well-formed lines count toward the 16 per renderer; after that, lines are dropped.
    if (!line || ++r.lines > 16) return;
    vemo::log::warn("html view: the renderer says", {{"detail", *line}});
  }

  // A started-ahead renderer says only that it is ready (and Log lines); anything else retires it.
  void read_spare() {
    // A read error or a closed socket retires the spare.
    if (spare.reader.read_some(spare.socket, false) < 0) {
      retire(spare);
      return;
    }
    while (std::optional<wire::Frame> frame = spare.reader.next()) {
      // Descriptors that arrive with these frames are not used, so they are closed at once.
      if (frame->fd >= 0) ::close(frame->fd);
      if (frame->type == wire::Type::Log) {
        log_line(spare, *frame);
        continue;
      }
      if (frame->type != wire::Type::Ready) {
        retire(spare);
        return;
      }
      spare.ready = true;
      std::lock_guard lock(mu);
      spare_ready = true;
      changed.notify_all();
    }
  }

  // Returns false only when the read itself fails. Frames are handled in the order they arrive,
  // and handling stops as soon as a handler's fail has retired the renderer.
  bool read_renderer() {
    const int got = current.reader.read_some(current.socket, false);
    if (got < 0) {
      fail("the renderer ended");
      return false;
    }
    while (current.running()) {
      std::optional<wire::Frame> frame = current.reader.next();
      if (!frame) break;
      if (frame->type == wire::Type::Frame) on_frame(*frame);
      else if (frame->type == wire::Type::Text) on_text(*frame);
      else if (frame->type == wire::Type::Request) on_request(*frame);
      else if (frame->type == wire::Type::Log) log_line(current, *frame);
      else if (frame->type == wire::Type::Ready) {
        // A renderer started for this load has its own time to start, and then the time to answer.
        current.ready = true;
        if (deadline) deadline = Clock::now() + options.answer_timeout;
      }
      else fail("the renderer sent an unknown frame");
      // Handlers that keep the descriptor set it to -1 first, so only unused ones are closed here.
      if (frame->fd >= 0) ::close(frame->fd);
    }
    return true;
  }

  // Writes as much of out as the socket takes. EAGAIN leaves the rest for a later turn, when poll
  // asks for POLLOUT; any other error fails the load.
  void write_renderer() {
    while (!current.out.empty()) {
      const ssize_t n = ::send(current.socket, current.out.data(), current.out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        fail("the renderer ended");
        return;
      }
      current.out.erase(0, static_cast<std::size_t>(n));
    }
  }

  // Each turn takes the queued commands and finished fetches under mu, acts on them without the
  // lock, flushes output, checks the deadline and reaps. It then polls the eventfd, the current
  // socket and a spare that has not yet said Ready.
  void loop() {
    while (true) {
      std::deque<IoCommand> todo;
      std::vector<std::pair<std::uint32_t, std::string>> ready;
      {
        std::lock_guard lock(mu);
        if (stop) break;
        todo.swap(commands);
        ready.swap(answers);
      }
      for (IoCommand& c : todo) run_command(c);
      for (auto& [gen, frame] : ready) {
        // Answers for a replaced load, or arriving with no renderer running, are dropped.
        if (gen != io_generation || !current.running()) continue;
        current.out += wire::encode(wire::Type::Resource, frame);
        count_answer();
      }
      if (current.running()) write_renderer();
      if (deadline && Clock::now() >= *deadline) fail("the renderer did not answer in time");
      reap();

      pollfd fds[3] = {{wake_fd, POLLIN, 0},
                       {current.socket, static_cast<short>(POLLIN | (current.out.empty() ? 0 : POLLOUT)), 0},
                       {spare.socket, POLLIN, 0}};
      if (!current.running()) fds[1].fd = -1;
      // A spare that has said Ready is not read again until it becomes current, so anything it
      // sends later waits in the socket.
      if (!spare.running() || spare.ready) fds[2].fd = -1;
      const nfds_t n = 3;
      // Without a deadline, poll waits with no limit, or 100 ms while killed renderers still wait
      // to be reaped.
      int timeout = ended.empty() ? -1 : 100;
      if (deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        // The wait ends one millisecond after the deadline, so the next turn finds it passed. With
        // 250 ms left and nothing to reap, the timeout is 251; with pids to reap, it is at most
        // 100.
        timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, timeout < 0 ? 1 << 30 : timeout));
      }
      // A poll error other than an interrupt ends the loop, the same way stop does.
      if (::poll(fds, n, timeout) < 0 && errno != EINTR) break;
      if (fds[0].revents & POLLIN) {
        std::uint64_t v;
        [[maybe_unused]] ssize_t r = ::read(wake_fd, &v, sizeof v);
      }
      if (fds[1].fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) read_renderer();
      if (fds[2].fd >= 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) read_spare();
    }
    // On the way out, pending fetches are cancelled, both renderers are killed, and each killed
    // pid is waited for, blocking.
    if (http) http->cancel_all();
    http.reset();
    retire(current);
    retire(spare);
    for (pid_t pid : ended) ::waitpid(pid, nullptr, 0);
  }

  std::weak_ptr<Impl> self;
};

// An installed client runs the renderer installed beside it (PREFIX/libexec/vemo, where the window
// program is, or from PREFIX/bin); a client in the build tree runs the one built with it.
static std::string default_renderer_program() {
  std::error_code ec;
  // If /proc/self/exe cannot be read, or neither candidate is executable, the path from the build
  // tree is used.
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    const auto installed = std::filesystem::path(VEMO_HTML_RENDERER_INSTALLED);
    for (const auto& candidate : {self.parent_path() / installed.filename(), self.parent_path().parent_path() / installed})
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return VEMO_HTML_RENDERER;
}

namespace {

// A document wider than its area (fixed-width layouts) is drawn scaled down to fit, but never below
// 80 %, where text would become too small to read: what is still wider scrolls sideways.
constexpr double kMinShrink = 0.8;
// A 700 px document in a 632 px area is scaled by 632/700, about 0.903. At 1000 px, 0.632 would be
// below the floor, so 0.8 is used, and overflow_x leaves 1000 × 0.8 − 632 = 168 px to scroll.
double fit_scale(int doc_width, double area_width) {
  if (doc_width <= 0 || area_width <= 0 || doc_width <= area_width) return 1.0;
  return std::max(kMinShrink, area_width / doc_width);
}

// How far the drawn document reaches past the right of its area.
double overflow_x(int doc_width, double area_width) {
  return std::max(0.0, doc_width * fit_scale(doc_width, area_width) - area_width);
}

}  // namespace

// The engine thread gets a raw Impl pointer, which is why the destructor joins it before impl_ can
// be released; network callbacks reach Impl only through the weak self.
HtmlEngine::HtmlEngine(EngineOptions options) : impl_(std::make_shared<Impl>()) {
  // Renderers run as the same user: the process that holds the user's mail and passwords keeps
  // them out of its memory (/proc/<pid>/mem, ptrace, process_vm_readv).
  ::prctl(PR_SET_DUMPABLE, 0);
  impl_->self = impl_;
  impl_->options = std::move(options);
  impl_->program = impl_->options.renderer.empty() ? default_renderer_program() : impl_->options.renderer;
  std::error_code ec;
  // usable is only reported; the thread starts and loads are queued whatever its value.
  impl_->usable = ::access(impl_->program.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(impl_->program, ec);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  impl_->thread = std::thread([impl = impl_.get()] { impl->loop(); });
}

// stop is set under mu and the loop is woken, so it finishes its turn, kills its renderers, reaps
// them and returns before join.
HtmlEngine::~HtmlEngine() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stop = true;
  }
  impl_->wake();
  impl_->thread.join();
  ::close(impl_->wake_fd);
}

bool HtmlEngine::usable() const { return impl_->usable; }

void HtmlEngine::send(web::Command command) {
  Impl& d = *impl_;
  // Rules that fail to parse are replaced by rules that block every address, and a RulesRejected
  // event carries the reason.
  if (auto* rules = std::get_if<web::SetContentRules>(&command)) {
    Result<web::ContentRules> parsed = web::ContentRules::parse(rules->rule_lists);
    std::lock_guard lock(d.mu);
    if (!parsed) {
      // Nothing may load under rules that could not be read.
      d.rules = web::ContentRules::parse({R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}}])"}).value();
      d.post(web::EventKind::RulesRejected, {}, parsed.error().message);
      return;
    }
    d.rules = std::move(*parsed);
    d.post(web::EventKind::RulesInstalled);
    return;
  }
  if (auto* load = std::get_if<web::LoadUrl>(&command)) {
    // The data: address is decoded before mu is taken, so a large document does not hold up the
    // engine thread.
    std::optional<std::string> html = html_of(load->url);
    std::lock_guard lock(d.mu);
    // A new generation is taken even when the address is refused, so anything still coming for the
    // previous document is ignored.
    ++d.generation;
    d.latest_generation = d.generation;
    d.band.reset();
    d.links.clear();
    d.runs.clear();
    d.selection.reset();
    d.doc_height = 0;
    d.asked_band_top = -1;
    d.scroll_x = 0;
    if (!html || html->size() > kMaxHtml) {
      d.state = LoadState::Failed;
      d.waiting_html.reset();
      d.post(web::EventKind::LoadFailed, load->url.substr(0, 64), "only inline HTML documents are shown");
      return;
    }
    d.state = LoadState::Loading;
    d.requested = d.answers_sent = d.answers_shown = 0;
    d.whole_shown = false;
    d.post(web::EventKind::LoadStarted);
    // With no width yet, the document waits in waiting_html, and the first SetViewport with a
    // width queues its load.
    if (d.width > 0) {
      d.commands.push_back(LoadCommand{d.generation, std::move(*html), d.width, d.viewport_height, d.zoom, d.rules, d.parts});
      d.wake();
    } else {
      d.waiting_html = std::move(*html);
    }
    return;
  }
  if (auto* vp = std::get_if<web::SetViewport>(&command)) {
    // The width is rounded and kept between 0 and kMaxWidth. A scale outside 0.25 to 4 is clamped
    // and a non-finite one becomes 1; it is stored per mille, so 1.5 becomes 1500.
    const int w = std::clamp(static_cast<int>(std::lround(vp->area.width())), 0, kMaxWidth);
    std::lock_guard lock(d.mu);
    d.last_area = vp->area;
    const double scale = std::isfinite(vp->scale) ? std::clamp(vp->scale, 0.25, 4.0) : 1.0;
    const int zoom = static_cast<int>(std::lround(scale * 1000));
    // An unchanged size, or a width of zero, queues nothing, though last_area is still updated.
    if ((w == d.width && zoom == d.zoom) || w <= 0) return;
    d.width = w;
    d.zoom = zoom;
    if (d.waiting_html) {
      d.commands.push_back(LoadCommand{d.generation, std::move(*d.waiting_html), d.width, d.viewport_height, d.zoom, d.rules, d.parts});
      d.waiting_html.reset();
    } else if (d.state == LoadState::Loading || d.state == LoadState::Shown) {
      d.commands.push_back(ResizeCommand{d.generation, d.width, d.zoom});
      d.asked_band_top = -1;
    }
    d.wake();
    return;
  }
  // Stop queues no command: the renderer keeps working, and its results are dropped because their
  // generation no longer matches.
  if (std::holds_alternative<web::Stop>(command)) {
    std::lock_guard lock(d.mu);
    ++d.generation;
    d.latest_generation = d.generation;
    d.waiting_html.reset();
    d.band.reset();
    d.links.clear();
    d.doc_height = 0;
    d.state = LoadState::Empty;
    d.post(web::EventKind::ContentChanged);
  }
  // A sideways wheel (or Shift with the wheel) scrolls a document wider than its area. Other pointer
  // input needs no renderer: hover and clicks use the link areas (link_at).
  if (auto* input = std::get_if<web::PointerInput>(&command); input && input->event.kind == ui::EventKind::Wheel) {
    const ui::Event& e = input->event;
    // A horizontal wheel amount takes precedence; otherwise Shift turns the vertical amount,
    // negated, into a sideways one. The result is clamped between 0 and the document's overflow.
    const double dx = e.pixels.x != 0 ? e.pixels.x : e.mods.shift ? -e.pixels.y : 0;
    std::lock_guard lock(d.mu);
    const double before = d.scroll_x;
    d.scroll_x = std::clamp(d.scroll_x + dx, 0.0, overflow_x(d.doc_width, d.last_area.width()));
    if (d.scroll_x != before) d.post(web::EventKind::ContentChanged);
  }
}

double HtmlEngine::horizontal_overflow() const {
  std::lock_guard lock(impl_->mu);
  return overflow_x(impl_->doc_width, impl_->last_area.width());
}

// Hands over every queued event and leaves the queue empty.
std::vector<web::Event> HtmlEngine::drain_events() {
  std::lock_guard lock(impl_->mu);
  return std::exchange(impl_->events, {});
}

// Draws the current band at its document row, shifted by scroll_x and scaled by fit_scale, with
// the selection tint over its runs. visible_top and visible_bottom are the clip's rows in document
// pixels, used below to ask for a new band.
void HtmlEngine::paint(ui::Painter& p, const ui::Theme& theme, ui::Rect area) {
  Impl& d = *impl_;
  std::lock_guard lock(d.mu);
  d.last_area = area;
  if (!d.band || !d.band->surface) return;
  const double k = fit_scale(d.doc_width, area.width());
  // Clamped again because the area width may have changed since the last wheel event.
  d.scroll_x = std::clamp(d.scroll_x, 0.0, overflow_x(d.doc_width, area.width()));
  cairo_t* cr = p.native();
  double x1, y1, x2, y2;
  cairo_clip_extents(cr, &x1, &y1, &x2, &y2);
  const double visible_top = (std::max(area.top, y1) - area.top) / k;
  const double visible_bottom = (std::min(area.bottom, y2) - area.top) / k;
  cairo_save(cr);
  cairo_rectangle(cr, area.left, area.top, area.width(), area.height());
  cairo_clip(cr);
  cairo_translate(cr, area.left - d.scroll_x, area.top);
  if (k != 1.0) cairo_scale(cr, k, k);
  cairo_set_source_surface(cr, d.band->surface, 0, d.band->top);
  if (k != 1.0) cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  if (d.selection) {
    const ui::Color& tint = theme.colors.accent;
    cairo_set_source_rgba(cr, tint.r, tint.g, tint.b, 0.35);
    for (std::size_t i = d.selection->first; i <= d.selection->second && i < d.runs.size(); ++i) {
      const ui::Rect& r = d.runs[i].rect;
      cairo_rectangle(cr, r.left, r.top, r.width(), r.height());
    }
    cairo_fill(cr);
  }
  cairo_restore(cr);
  // A long document is drawn in bands: ask for the one around the visible rows when they leave it.
  if (visible_bottom > visible_top && d.doc_height > d.band->height &&
      (visible_top < d.band->top || visible_bottom > d.band->top + d.band->height)) {
    // Centres the visible rows in a band of the current height: a band 4000 high with rows 10000
    // to 10700 visible gives a top of 10000 − (4000 − 700)/2 = 8350.
    const int top = std::max(0, static_cast<int>(visible_top - (d.band->height - (visible_bottom - visible_top)) / 2));
    if (top != d.asked_band_top) {
      d.asked_band_top = top;
      d.commands.push_back(BandCommand{d.generation, top});
      d.wake();
    }
  }
}

bool HtmlEngine::needs_frame() const {
  std::lock_guard lock(impl_->mu);
  // Also while only the document's start is shown: the rest is on its way.
  return impl_->state == LoadState::Loading || (impl_->state == LoadState::Shown && !impl_->whole_shown) ||
         !impl_->events.empty();
}

void HtmlEngine::set_inline_parts(std::map<std::string, std::string> parts) {
  std::lock_guard lock(impl_->mu);
  impl_->parts = std::move(parts);
}

LoadState HtmlEngine::state() const {
  std::lock_guard lock(impl_->mu);
  return impl_->state;
}

double HtmlEngine::document_height() const {
  std::lock_guard lock(impl_->mu);
  // Height as drawn, using the fit scale for the width last sent to the renderer rather than for
  // the last area painted.
  return impl_->doc_height * fit_scale(impl_->doc_width, impl_->width);
}

// Undoes paint's transform: the area offset, the sideways scroll, then the scale. Links are
// searched from last to first, so where areas overlap the later link wins.
std::optional<std::string> HtmlEngine::link_at(ui::Point p) const {
  std::lock_guard lock(impl_->mu);
  const ui::Rect& area = impl_->last_area;
  if (!area.contains(p)) return std::nullopt;
  const double k = fit_scale(impl_->doc_width, area.width());
  const ui::Point local{(p.x - area.left + impl_->scroll_x) / k, (p.y - area.top) / k};
  for (auto it = impl_->links.rbegin(); it != impl_->links.rend(); ++it) {
    if (it->rect.contains(local)) return it->href;
  }
  return std::nullopt;
}

// Returns as soon as the state is not Loading, or after limit with whatever state then holds.
LoadState HtmlEngine::wait_settled(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  impl_->changed.wait_for(lock, limit, [&] { return impl_->state != LoadState::Loading; });
  return impl_->state;
}

bool HtmlEngine::wait_spare_ready(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->spare_ready; });
}

int HtmlEngine::renderer_pid() const {
  std::lock_guard lock(impl_->mu);
  return impl_->renderer_pid;
}

// True only when the whole document is shown, no fetch is pending, every request was answered and
// the latest frame reflects all the answers. A failure or reaching limit gives false.
bool HtmlEngine::wait_complete(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  const Impl& d = *impl_;
  return d.changed.wait_for(lock, limit, [&] {
    return d.state == LoadState::Failed ||
           (d.state == LoadState::Shown && d.whole_shown && d.fetching == 0 && d.answers_sent == d.requested && d.answers_shown == d.answers_sent);
  }) && d.state == LoadState::Shown;
}

// Both ends snap to their nearest runs, and the selection covers every run between them in reading
// order, whichever end came first.
void HtmlEngine::select(ui::Point from, ui::Point to) {
  std::lock_guard lock(impl_->mu);
  const ui::Rect& area = impl_->last_area;
  const double k = fit_scale(impl_->doc_width, area.width());
  const auto local = [&](ui::Point p) { return ui::Point{(p.x - area.left + impl_->scroll_x) / k, (p.y - area.top) / k}; };
  const std::optional<std::size_t> a = impl_->run_near(local(from));
  const std::optional<std::size_t> b = impl_->run_near(local(to));
  if (!a || !b) return;
  impl_->selection = std::make_pair(std::min(*a, *b), std::max(*a, *b));
}

void HtmlEngine::clear_selection() {
  std::lock_guard lock(impl_->mu);
  impl_->selection.reset();
}

// Joins the selected runs and starts a new line where a run sits below the previous run's line. A
// run of only spaces or line breaks adds at most one space, and trailing spaces and newlines are
// trimmed.
std::string HtmlEngine::selected_text() const {
  std::lock_guard lock(impl_->mu);
  const Impl& d = *impl_;
  std::string out;
  if (!d.selection) return out;
  for (std::size_t i = d.selection->first; i <= d.selection->second && i < d.runs.size(); ++i) {
    const Run& run = d.runs[i];
    // A run that starts below the previous one's line starts a new line.
    const bool new_line = i > d.selection->first && run.rect.top >= d.runs[i - 1].rect.bottom - 1;
    if (new_line) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += '\n';
    }
    // Spaces as shown: a run of them is one, and none starts a line.
    if (run.text.find_first_not_of(" \t\r\n") == std::string::npos) {
      if (!out.empty() && out.back() != ' ' && out.back() != '\n') out += ' ';
      continue;
    }
    out += run.text;
  }
  while (!out.empty() && (out.back() == ' ' || out.back() == '\n')) out.pop_back();
  return out;
}

std::size_t HtmlEngine::network_requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->net_requests;
}

}  // namespace vemo::htmlview
