#include "platform/media/gst_backend.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/pbutils/pbutils.h>
#include <gst/tag/tag.h>
#include <gst/video/video.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/env/env.h"
#include "platform/foundation/files.h"
#include "platform/log/log.h"
#include "platform/media/declared_length.h"
#include "platform/media/gst_message.h"
#include "platform/media/stream_times.h"

namespace platform::media {

namespace {

// Never destroyed: the backend's end runs while the process's statics go, and a pipeline or
// load left behind at exit may still log after them.
const log::Logger& logger() {
  static const auto* l = new log::Logger("com.razivozev.media", "gstreamer");
  return *l;
}

bool initGst() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    ok = gst_init_check(nullptr, nullptr, &error);
    if (!ok) {
      logger().write(log::Type::Error, std::string("GStreamer did not start: ") +
                                           (error ? error->message : "unknown error"));
    }
    if (error) g_error_free(error);
  });
  return ok;
}

// Starts the threads that pipelines and loads run on, from a thread of its own: making a thread
// maps its stack, which in a process whose decoders map and unmap frames all the time waits
// behind them, and the caller is often the main thread. Never destroyed: a thread left behind
// at exit may still hand it work.
class Launcher {
 public:
  static void launch(std::function<void()> work) {
    static auto* launcher = new Launcher;
    {
      std::lock_guard lock(launcher->mutex_);
      launcher->work_.push_back(std::move(work));
    }
    launcher->wake_.notify_one();
  }

 private:
  Launcher() {
    std::thread([this] {
      for (;;) {
        std::function<void()> work;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !work_.empty(); });
          work = std::move(work_.front());
          work_.pop_front();
        }
        std::thread(std::move(work)).detach();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> work_;
};

constexpr int32_t kNanos = 1000000000;
// How early video frames are handed over: a few display refreshes.
constexpr gint64 kFramesAhead = 50 * GST_MSECOND;
// How far a playing position is moved on past the bus thread's last reading: two of its turns,
// little enough that a pipeline stalling meanwhile is not shown far ahead of where it stands.
constexpr auto kMovedOnAtMost = std::chrono::milliseconds(100);
// How far apart two readings of the position must be to tell whether it moves.
constexpr auto kReadingsApart = std::chrono::milliseconds(20);

CMTime timeFromNanos(gint64 ns) {
  // GST_CLOCK_TIME_NONE is -1 here.
  if (ns < 0) return kCMTimeIndefinite;
  return CMTimeMake(ns, kNanos);
}

gint64 nanosFromTime(CMTime t) {
  const double s = CMTimeGetSeconds(t);
  if (!(s >= 0)) return 0;
  return static_cast<gint64>(s * 1e9 + 0.5);
}

using Headers = std::map<std::string, std::string>;

// Sends the caller's headers with every HTTP request a source element makes.
void applyHeaders(GstElement* source, const std::map<std::string, std::string>& headers) {
  if (headers.empty() || !source) return;
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(source), "extra-headers")) return;
  GstStructure* s = gst_structure_new_empty("extra-headers");
  for (const auto& [name, value] : headers) {
    gst_structure_set(s, name.c_str(), G_TYPE_STRING, value.c_str(), nullptr);
  }
  g_object_set(source, "extra-headers", s, nullptr);
  gst_structure_free(s);
}

// A "flip-rotate" tag mirrors left to right first, then turns clockwise: mirrored and turned a
// quarter, the frame is mirrored on its other diagonal.
CGAffineTransform transformForOrientation(const std::string& o) {
  if (o == "rotate-90") return {0, 1, -1, 0, 0, 0};
  if (o == "rotate-180") return {-1, 0, 0, -1, 0, 0};
  if (o == "rotate-270") return {0, -1, 1, 0, 0, 0};
  if (o == "flip-rotate-0") return {-1, 0, 0, 1, 0, 0};
  if (o == "flip-rotate-90") return {0, -1, -1, 0, 0, 0};
  if (o == "flip-rotate-180") return {1, 0, 0, -1, 0, 0};
  if (o == "flip-rotate-270") return {0, 1, 1, 0, 0, 0};
  return CGAffineTransformIdentity;
}

// The video-direction of a transform: none, clockwise, 180, counterclockwise, horizontal,
// vertical, upper-left diagonal, upper-right diagonal.
int directionForTransform(const CGAffineTransform& t) {
  struct Row {
    double a, b, c, d;
    int direction;
  };
  static constexpr Row kRows[] = {{0, 1, -1, 0, 1}, {-1, 0, 0, -1, 2}, {0, -1, 1, 0, 3},
                                  {-1, 0, 0, 1, 4}, {1, 0, 0, -1, 5},  {0, 1, 1, 0, 6},
                                  {0, -1, -1, 0, 7}};
  for (const auto& r : kRows) {
    if (t.a == r.a && t.b == r.b && t.c == r.c && t.d == r.d) return r.direction;
  }
  return 0;
}

// A stream no decoder on this machine reads. GStreamer's own text blames the installation,
// which is wrong as often as the stream's codec tag is merely damaged or of no known kind.
const char* const kNoDecoder = "No decoder for this media";

// A URL no source element reads: nothing was opened, so no decoder is to blame.
std::optional<Error> unreadableScheme(const URL& url) {
  const std::string scheme = url.scheme();
  if (gst_uri_protocol_is_supported(GST_URI_SRC, scheme.c_str())) return std::nullopt;
  return Error(kMediaErrorDomain, kMediaErrorCannotOpen,
               "No source reads URLs of the scheme \"" + scheme + "\"");
}

Error errorFromGst(GError* error, const std::string& fallback) {
  if (error && error->domain == GST_CORE_ERROR && error->code == GST_CORE_ERROR_MISSING_PLUGIN) {
    return Error(kMediaErrorDomain, kMediaErrorCannotDecode, kNoDecoder);
  }
  int64_t code = kMediaErrorInternal;
  if (error && error->domain == GST_RESOURCE_ERROR) code = kMediaErrorCannotOpen;
  if (error && error->domain == GST_STREAM_ERROR) code = kMediaErrorCannotDecode;
  return Error(kMediaErrorDomain, code, error && error->message ? error->message : fallback);
}

// What a remote source received: its bytes, and the length the server announced. A source
// whose connection breaks reports only that its stream stopped; this names what the server did.
struct SourceWatch {
  explicit SourceWatch(const Headers& h) : headers(h) {}
  const Headers& headers;
  std::atomic<uint64_t> received{0};
  std::atomic<int64_t> announced{-1};
  // Whether the source's bytes are counted, and so `announced` tells.
  std::atomic<bool> counted{false};
  // The furthest byte of the body that arrived, and what its head declares.
  std::atomic<uint64_t> reached{0};
  // The furthest byte the element after the source has taken in: a buffer is seen here before
  // it is handed on, and known taken only once the next one, or the end, comes after it.
  std::atomic<uint64_t> handedOn{0};
  // The source sent its end: no more bytes are coming. A source that gave up on a silent
  // server ends too, after that silence.
  std::atomic<bool> ended{false};
  std::atomic<double> silenceAtEnd{0};
  // The source posted an error, and whether it had when it ended: a source that fails sends its
  // end after the error, which the bus thread may read only once the end went by.
  std::atomic<bool> failed{false};
  std::atomic<bool> endedFailing{false};
  // Compared with what posts an error, never used.
  std::atomic<const void*> source{nullptr};
  // The server said it serves a body from any byte on; told once its reply's headers came.
  std::atomic<bool> ranges{false};
  std::atomic<bool> replied{false};
  // When the last bytes came, or the source started: a source that hears nothing for
  // `kSilenceSeconds` gives up.
  std::atomic<std::chrono::steady_clock::rep> lastArrival{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  // Told of every arrival and of the end, for reads that wait on the download.
  std::mutex arrivalMutex;
  std::condition_variable arrival;
  std::mutex headMutex;
  DeclaredLength head;
  // A transport stream's first and last bytes, while they come in order.
  StreamEnds ends;
};

// How long a remote source waits for its server's next bytes: a server silent that long while
// a reader waits on it has stalled.
constexpr int kSilenceSeconds = 15;
// How long the examination of a resource may take.
constexpr int kExamineSeconds = 15;

double silentSeconds(const SourceWatch& watch) {
  const auto last = std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(watch.lastArrival.load()));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
}

// Whether a reply's headers say the server answers a request for part of the body.
bool servesRanges(const GstStructure* reply) {
  const gint fields = gst_structure_n_fields(reply);
  for (gint i = 0; i < fields; ++i) {
    const gchar* name = gst_structure_nth_field_name(reply, i);
    if (g_ascii_strcasecmp(name, "Accept-Ranges") != 0) continue;
    const gchar* value = gst_structure_get_string(reply, name);
    return value && std::strstr(value, "bytes");
  }
  return false;
}

GstPadProbeReturn watchSourceEvents(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<SourceWatch*>(data);
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (!event) return GST_PAD_PROBE_OK;
  if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
    watch->handedOn = watch->reached.load();
    watch->silenceAtEnd = silentSeconds(*watch);
    watch->endedFailing = watch->failed.load();
    watch->ended = true;
    watch->arrival.notify_all();
    // A transport stream that came whole and in order is measured now: the pipeline is told
    // its duration changed, to take the measure in place of its parser's guess.
    bool measurable = false;
    {
      std::lock_guard lock(watch->headMutex);
      measurable = !watch->endedFailing && watch->ends.nanos().has_value();
    }
    if (GstObject* source = measurable ? gst_pad_get_parent(pad) : nullptr) {
      gst_element_post_message(GST_ELEMENT(source), gst_message_new_duration_changed(source));
      gst_object_unref(source);
    }
  }
  if (const GstStructure* s = gst_event_get_structure(event);
      s && gst_structure_has_name(s, "http-headers")) {
    const GValue* reply = gst_structure_get_value(s, "response-headers");
    watch->ranges = reply && GST_VALUE_HOLDS_STRUCTURE(reply) &&
                    servesRanges(gst_value_get_structure(reply));
    watch->replied = true;
  }
  return GST_PAD_PROBE_OK;
}

// A server that did not say it serves parts of a body answers a request for one with the whole
// body, which its source takes for a failure: readers are told they cannot seek in it, so they
// read it in order (an Ogg reader then reads no end ahead to learn its duration).
GstPadProbeReturn answerSeeking(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<SourceWatch*>(data);
  GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
  if (!(info->type & GST_PAD_PROBE_TYPE_PULL) || !query ||
      GST_QUERY_TYPE(query) != GST_QUERY_SEEKING || !watch->replied || watch->ranges) {
    return GST_PAD_PROBE_OK;
  }
  GstFormat format = GST_FORMAT_UNDEFINED;
  gst_query_parse_seeking(query, &format, nullptr, nullptr, nullptr);
  if (format == GST_FORMAT_BYTES) gst_query_set_seeking(query, format, FALSE, 0, -1);
  return GST_PAD_PROBE_OK;
}

Error stallError(double seconds) {
  return Error(kMediaErrorDomain, kMediaErrorCannotOpen, "The server stopped sending the media",
               Value(Map{{NSLocalizedFailureReasonErrorKey,
                          "Nothing arrived for " + std::to_string(static_cast<int>(seconds)) +
                              " seconds"}}));
}

// A body that ended short of the length its server announced.
bool shortOfAnnounced(const SourceWatch& watch) {
  const int64_t announced = watch.announced;
  return watch.counted && announced > 0 && watch.reached < static_cast<uint64_t>(announced);
}

// A body that ended short of the length its server announced, or of what its head declares.
bool bodyEndedEarly(SourceWatch& watch) {
  if (!watch.counted) return false;
  if (shortOfAnnounced(watch)) return true;
  std::lock_guard lock(watch.headMutex);
  return watch.head.shortOf(watch.reached);
}

// What the media's head declares, and how many of its bytes there are: read from a local file,
// or what a remote source received so far. Nothing is declared for a remote source not counted.
DeclaredLength headOf(const URL& url, SourceWatch& watch, uint64_t* arrived) {
  DeclaredLength head;
  *arrived = 0;
  if (url.isFileURL()) {
    std::error_code ec;
    *arrived = std::filesystem::file_size(url.path(), ec);
    if (ec) return head;
    std::ifstream in(url.path(), std::ios::binary);
    std::string bytes(4096, '\0');
    // Each read moves on, past a tag or a chunk: a damaged file stops the walk soon enough.
    for (int reads = 0; reads < 256; ++reads) {
      const std::optional<uint64_t> at = head.wanted();
      if (!at || *at >= *arrived || !in.seekg(static_cast<std::streamoff>(*at))) break;
      in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      head.feed(*at, std::string_view(bytes.data(), static_cast<size_t>(in.gcount())));
      in.clear();
    }
    return head;
  }
  if (!watch.counted) return head;
  *arrived = watch.reached;
  std::lock_guard lock(watch.headMutex);
  return watch.head;
}

// A served transport stream's time, measured from its ends once its whole body came in order.
std::optional<int64_t> servedStreamNanos(SourceWatch& watch) {
  if (!watch.counted) return std::nullopt;
  if (!watch.ended || watch.endedFailing || bodyEndedEarly(watch)) return std::nullopt;
  std::lock_guard lock(watch.headMutex);
  return watch.ends.nanos();
}

// How long the media plays by what it carries: the time its container declares, or, for a
// transport stream, the span of the times its packets carry; none when neither tells.
std::optional<int64_t> playingTimeOf(const URL& url, SourceWatch& watch) {
  uint64_t arrived = 0;
  const DeclaredLength head = headOf(url, watch, &arrived);
  if (auto nanos = head.playingNanos()) return nanos;
  if (!url.isFileURL()) return servedStreamNanos(watch);
  if (arrived == 0) return std::nullopt;
  constexpr uint64_t kEnds = StreamEnds::kEnds;
  std::ifstream in(url.path(), std::ios::binary);
  std::string first(static_cast<size_t>(std::min(arrived, kEnds)), '\0');
  if (!in.read(first.data(), static_cast<std::streamsize>(first.size()))) return std::nullopt;
  if (!looksLikeTransportStream(first)) return std::nullopt;
  std::string last(first.size(), '\0');
  if (!in.seekg(static_cast<std::streamoff>(arrived - last.size())) ||
      !in.read(last.data(), static_cast<std::streamsize>(last.size()))) {
    return std::nullopt;
  }
  return transportStreamNanos(first, last);
}

const char* const kIncomplete = "The media is incomplete";
const char* const kEndedEarly = "The server ended the body early";
// A file cut short, wherever it is read from: a server that sent all it announced is not to
// blame.
const char* const kCutShort = "It ends before the duration it declares";

GstPadProbeReturn countSourceBytes(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* watch = static_cast<SourceWatch*>(data);
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  const uint64_t size = buffer ? gst_buffer_get_size(buffer) : 0;
  if (watch->announced < 0) {
    gint64 length = -1;
    if (gst_pad_query_duration(pad, GST_FORMAT_BYTES, &length) && length > 0) {
      watch->announced = length;
    }
  }
  // A source that asks again from a place says where its bytes stand; one that does not sends
  // them in order.
  const uint64_t offset = buffer && GST_BUFFER_OFFSET_IS_VALID(buffer) ? GST_BUFFER_OFFSET(buffer)
                                                                       : watch->received.load();
  watch->handedOn = watch->reached.load();
  watch->received += size;
  watch->lastArrival = std::chrono::steady_clock::now().time_since_epoch().count();
  uint64_t reached = watch->reached.load();
  while (offset + size > reached && !watch->reached.compare_exchange_weak(reached, offset + size)) {
  }
  watch->arrival.notify_all();
  std::lock_guard lock(watch->headMutex);
  const std::optional<uint64_t> wanted = watch->head.wanted();
  const bool forHead = wanted && *wanted >= offset && *wanted < offset + size;
  GstMapInfo map;
  if ((forHead || watch->ends.keeping()) && buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
    const std::string_view bytes(reinterpret_cast<const char*>(map.data), map.size);
    if (forHead) watch->head.feed(offset, bytes);
    watch->ends.feed(offset, bytes);
    gst_buffer_unmap(buffer, &map);
  }
  // A body of no announced length is read until its connection closes: what a server put after
  // the file is not handed on, or a parser that reads box after box takes it for one more and
  // fails the whole file. A body of known length is read only that far.
  const std::optional<uint64_t> junk = watch->head.junkAt();
  if (buffer && junk && watch->announced < 0 && offset + size > *junk) {
    if (offset >= *junk) return GST_PAD_PROBE_DROP;
    buffer = gst_buffer_make_writable(buffer);
    gst_buffer_resize(buffer, 0, static_cast<gssize>(*junk - offset));
    GST_PAD_PROBE_INFO_DATA(info) = buffer;
  }
  return GST_PAD_PROBE_OK;
}

// A parser that pulls its input runs its own task from the moment the decoder bin starts it,
// and may push its first samples before the bin has exposed and linked the output it made at
// creation: the bin then stops with not-linked, or stalls. Sound or pictures that need no
// decoder always get exposed, so they wait until the path out of the bin is linked; the wait
// ends then, or with the flush of a teardown.
struct RawHold {
  GstPad* pad;
  std::atomic<gulong> probe{0};
};

// Whether data leaving `pad` reaches an element, through the ghost pads of the bins on its way.
bool pathLinked(GstPad* pad) {
  GstPad* peer = gst_pad_get_peer(pad);
  for (int depth = 0; peer && GST_IS_PROXY_PAD(peer) && depth < 16; ++depth) {
    GstProxyPad* ghost = gst_proxy_pad_get_internal(GST_PROXY_PAD(peer));
    gst_object_unref(peer);
    peer = nullptr;
    if (!ghost) break;
    peer = gst_pad_get_peer(GST_PAD(ghost));
    gst_object_unref(ghost);
  }
  const bool linked = peer != nullptr;
  if (peer) gst_object_unref(peer);
  return linked;
}

void releaseIfLinked(RawHold* hold) {
  if (!pathLinked(hold->pad)) return;
  if (const gulong probe = hold->probe.exchange(0)) gst_pad_remove_probe(hold->pad, probe);
}

GstPadProbeReturn holdRawData(GstPad* pad, GstPadProbeInfo*, gpointer) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  const gchar* kind = caps && !gst_caps_is_empty(caps)
                          ? gst_structure_get_name(gst_caps_get_structure(caps, 0))
                          : "";
  const bool raw = std::strcmp(kind, "audio/x-raw") == 0 || std::strcmp(kind, "video/x-raw") == 0;
  if (caps) gst_caps_unref(caps);
  return raw && !pathLinked(pad) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_PASS;
}

void holdRawOutputUntilLinked(GstBin* bin, GstElement* element) {
  GstIterator* it = gst_element_iterate_src_pads(element);
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* pad = GST_PAD(g_value_get_object(&item));
    auto* hold = new RawHold{GST_PAD(gst_object_ref(pad))};
    hold->probe = gst_pad_add_probe(
        pad,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
                                     GST_PAD_PROBE_TYPE_BUFFER_LIST),
        &holdRawData, nullptr, nullptr);
    // The bin links what it exposes from its own handlers, which ran before these.
    g_signal_connect_data(
        bin, "pad-added", G_CALLBACK(+[](GstElement*, GstPad*, gpointer data) {
          releaseIfLinked(static_cast<RawHold*>(data));
        }),
        hold,
        [](gpointer data, GClosure*) {
          auto* hold = static_cast<RawHold*>(data);
          gst_object_unref(hold->pad);
          delete hold;
        },
        GConnectFlags{});
    g_signal_connect(bin, "no-more-pads", G_CALLBACK(+[](GstElement*, gpointer data) {
                       releaseIfLinked(static_cast<RawHold*>(data));
                     }),
                     hold);
    releaseIfLinked(hold);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

void holdIfParser(GstBin* bin, GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  const gchar* klass =
      factory ? gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS) : nullptr;
  if (klass && (std::strstr(klass, "Demuxer") || std::strstr(klass, "Parser"))) {
    holdRawOutputUntilLinked(bin, element);
  }
}

// The pipeline a source stands in, with a reference; none for a source in none.
GstObject* outermostBin(GstElement* source) {
  GstObject* top = source ? gst_object_get_parent(GST_OBJECT(source)) : nullptr;
  while (top) {
    GstObject* up = gst_object_get_parent(top);
    if (!up) break;
    gst_object_unref(top);
    top = up;
  }
  return top;
}

// Whether the element that owns `pad` is pushed its input.
bool pushedInput(GstPad* pad) {
  GstElement* element = gst_pad_get_parent_element(pad);
  if (!element) return false;
  GstPad* sink = gst_element_get_static_pad(element, "sink");
  const bool pushed = sink && GST_PAD_MODE(sink) == GST_PAD_MODE_PUSH;
  if (sink) gst_object_unref(sink);
  gst_object_unref(element);
  return pushed;
}

GstPadProbeReturn dropWhilePushed(GstPad* pad, GstPadProbeInfo*, gpointer) {
  return pushedInput(pad) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

// An AIFF's parser that is pushed its input answers the queries and events sent up to it from
// another thread while its streaming thread parses: in the examiner, where they come as it
// prerolls, a dozen at once leave its adapter torn, and it asserts, spins or frees twice. The
// examiner asks it nothing it needs: the duration is the one the head declares, read as the
// bytes arrive. A parser that pulls is asked as before.
void keepPushedAiffParserUnasked(GstElement* element) {
  GstElementFactory* factory = gst_element_get_factory(element);
  if (!factory || std::strcmp(gst_plugin_feature_get_name(factory), "aiffparse") != 0) return;
  if (GstPad* src = gst_element_get_static_pad(element, "src")) {
    gst_pad_add_probe(src,
                      static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM |
                                                   GST_PAD_PROBE_TYPE_EVENT_UPSTREAM),
                      &dropWhilePushed, nullptr, nullptr);
    gst_object_unref(src);
  }
}

// The same holds in the examiner's pipeline, reached from its source.
void holdParsersBeside(GstElement* source) {
  GstObject* top = outermostBin(source);
  if (!top) return;
  if (GST_IS_BIN(top) && !g_object_get_data(G_OBJECT(top), "holds-parsers")) {
    g_object_set_data(G_OBJECT(top), "holds-parsers", top);
    g_signal_connect(top, "deep-element-added",
                     G_CALLBACK(+[](GstBin*, GstBin* bin, GstElement* element, gpointer) {
                       holdIfParser(bin, element);
                       keepPushedAiffParserUnasked(element);
                     }),
                     nullptr);
  }
  gst_object_unref(top);
}

// The examiner reads a remote body through an in-memory queue that its parsers are pushed from.
// Pushed, a parser that keeps what it was given in an adapter (AIFF's) races the examiner's stop
// when that comes while it still parses: it asserts, spins or frees twice. A server that serves
// parts lets the queue keep a ring of the body instead, which the parsers pull from as they do
// in the player; a server that does not is read in order, as before.
constexpr guint64 kExaminerRing = 2 * 1024 * 1024;

void pullFromRingWhenServedInParts(GstElement* source, SourceWatch* watch) {
  GstObject* top = outermostBin(source);
  if (!top) return;
  if (GST_IS_BIN(top) && !g_object_get_data(G_OBJECT(top), "rings-when-ranged")) {
    g_object_set_data(G_OBJECT(top), "rings-when-ranged", top);
    // The queue is made once the body's first bytes, and so its headers, arrived.
    g_signal_connect(top, "deep-element-added",
                     G_CALLBACK(+[](GstBin*, GstBin*, GstElement* element, gpointer data) {
                       GstElementFactory* factory = gst_element_get_factory(element);
                       if (!factory || !static_cast<SourceWatch*>(data)->ranges ||
                           std::strcmp(gst_plugin_feature_get_name(factory), "queue2") != 0) {
                         return;
                       }
                       g_object_set(element, "ring-buffer-max-size", kExaminerRing, nullptr);
                     }),
                     watch);
  }
  gst_object_unref(top);
}

void onSourceSetup(GstElement*, GstElement* source, gpointer data) {
  auto* watch = static_cast<SourceWatch*>(data);
  applyHeaders(source, watch->headers);
  if (!source || !g_object_class_find_property(G_OBJECT_GET_CLASS(source), "extra-headers")) {
    return;
  }
  if (GParamSpec* timeout = g_object_class_find_property(G_OBJECT_GET_CLASS(source), "timeout");
      timeout && timeout->value_type == G_TYPE_UINT) {
    g_object_set(source, "timeout", static_cast<guint>(kSilenceSeconds), nullptr);
  }
  if (GstPad* pad = gst_element_get_static_pad(source, "src")) {
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &countSourceBytes, watch, nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, &watchSourceEvents, watch,
                      nullptr);
    gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_QUERY_UPSTREAM, &answerSeeking, watch, nullptr);
    watch->counted = true;
    watch->source = source;
    watch->lastArrival = std::chrono::steady_clock::now().time_since_epoch().count();
    gst_object_unref(pad);
  }
}

// Whether the server of a remote resource takes connections, asked again after its source
// stopped before any byte came: the source then reports only that its stream stopped.
enum class Reach { Connected, Refused, NoHost, Unknown };

Reach reachServer(const URL& url) {
  const int port = url.port().value_or(url.scheme() == "https" ? 443 : 80);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int looked = getaddrinfo(url.host().c_str(), std::to_string(port).c_str(), &hints, &found);
  if (looked == EAI_NONAME
#ifdef EAI_NODATA
      || looked == EAI_NODATA
#endif
  ) {
    return Reach::NoHost;
  }
  if (looked != 0) return Reach::Unknown;
  Reach out = Reach::Unknown;
  for (addrinfo* a = found; a && out != Reach::Connected; a = a->ai_next) {
    const int fd =
        ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    int error = ::connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
    if (error == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      // A server that neither accepts nor refuses in this time is not waited for.
      error = ETIMEDOUT;
      if (::poll(&p, 1, 2000) == 1) {
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
      }
    }
    ::close(fd);
    if (error == 0) out = Reach::Connected;
    if (error == ECONNREFUSED) out = Reach::Refused;
  }
  freeaddrinfo(found);
  return out;
}

bool isRemote(const URL& url) { return url.scheme() == "http" || url.scheme() == "https"; }

// A stream that stopped, or a body that broke off and could not be asked for again from where
// it stopped.
bool stopped(const GError* error) {
  return error && error->domain == GST_STREAM_ERROR && error->code == GST_STREAM_ERROR_FAILED;
}
bool resumed(const GError* error) {
  return error && error->domain == GST_RESOURCE_ERROR && error->code == GST_RESOURCE_ERROR_SEEK;
}

// A remote source's failure named by what the server did, when the source's own text names
// only a symptom: a redirect it stopped following, or a connection it could not make or that
// the server closed.
std::optional<std::string> serverFault(const URL& url, const SourceWatch& watch,
                                       const GError* error, const gchar* debug) {
  if (!isRemote(url) || !error || !error->message) return std::nullopt;
  static constexpr const char* kRedirects[] = {
      "Multiple Choices", "Moved Permanently",  "Found",
      "See Other",        "Temporary Redirect", "Permanent Redirect"};
  const bool redirect =
      (debug && std::strstr(debug, "Redirect to: ") &&
       !std::strstr(debug, "Redirect to: (NULL)")) ||
      (error->domain == GST_RESOURCE_ERROR &&
       std::any_of(std::begin(kRedirects), std::end(kRedirects),
                   [&](const char* r) { return std::strcmp(r, error->message) == 0; }));
  if (redirect) return "Too many redirects";
  // A stream that stopped before its first byte.
  if (!stopped(error) || watch.received != 0) return std::nullopt;
  switch (reachServer(url)) {
    case Reach::Refused:
      return "The server refused the connection";
    case Reach::NoHost:
      return "The server's host was not found";
    case Reach::Connected:
      return "The server closed the connection";
    case Reach::Unknown:
      return "The server could not be reached";
  }
  return std::nullopt;
}

// A local file shorter than its head declares is cut, whatever its parser names as missing (an
// index that ended the file, or the samples an index lists). A missing decoder is no cut.
std::optional<Error> cutFileFault(const URL& url, SourceWatch& watch, const GError* error) {
  if (!url.isFileURL() || !error || error->domain != GST_STREAM_ERROR ||
      error->code == GST_STREAM_ERROR_CODEC_NOT_FOUND) {
    return std::nullopt;
  }
  uint64_t arrived = 0;
  const DeclaredLength head = headOf(url, watch, &arrived);
  if (arrived == 0 || !head.shortOf(arrived)) return std::nullopt;
  return Error(kMediaErrorDomain, kMediaErrorCannotDecode, kIncomplete,
               Value(Map{{NSLocalizedFailureReasonErrorKey, kCutShort}}));
}

// The symptom GStreamer names is left out: the fault says what happened.
std::optional<Error> namedFault(const URL& url, SourceWatch& watch, const GError* error,
                                 const gchar* debug) {
  if (auto cut = cutFileFault(url, watch, error)) return cut;
  // A source whose body broke off, or that gave up on a silent server, fails in the symptom's
  // words, and parsers given what there is of a cut body in their own.
  const bool broke = (!watch.ended || watch.endedFailing) && (stopped(error) || resumed(error));
  const double silence = watch.ended ? watch.silenceAtEnd.load() : silentSeconds(watch);
  if (isRemote(url) && (stopped(error) || resumed(error)) && watch.replied &&
      silence >= kSilenceSeconds - 1) {
    return stallError(silence);
  }
  if (isRemote(url) && (watch.ended || broke) && bodyEndedEarly(watch)) {
    // Only a body short of what its server announced, or whose connection broke, was ended
    // early by the server; one it sent whole is a cut file.
    return Error(kMediaErrorDomain, kMediaErrorCannotDecode, kIncomplete,
                 Value(Map{{NSLocalizedFailureReasonErrorKey,
                            broke || shortOfAnnounced(watch) ? kEndedEarly : kCutShort}}));
  }
  if (auto fault = serverFault(url, watch, error, debug)) {
    return Error(kMediaErrorDomain, kMediaErrorCannotOpen, *fault);
  }
  return std::nullopt;
}

Error namedError(const URL& url, SourceWatch& watch, GError* error, const gchar* debug,
                  const std::string& fallback) {
  if (auto fault = namedFault(url, watch, error, debug)) return *fault;
  return errorFromGst(error, fallback);
}

std::string languageCode(const gchar* code) {
  if (!code) return {};
  const gchar* two = gst_tag_get_language_code_iso_639_1(code);
  return two ? two : code;
}

// The whole body of a small resource (a playlist) through GStreamer's own sources; none once
// `cancelled` answers true.
std::optional<std::string> fetchText(const MediaRequest& request,
                                     const std::function<bool()>& cancelled) {
  GError* error = nullptr;
  GstElement* source =
      gst_element_make_from_uri(GST_URI_SRC, request.url.string().c_str(), nullptr, &error);
  if (error) g_error_free(error);
  if (!source) return std::nullopt;
  applyHeaders(source, request.httpHeaders);
  GstElement* sink = gst_element_factory_make("appsink", nullptr);
  GstElement* pipeline = gst_pipeline_new(nullptr);
  if (!sink || !pipeline) {
    if (sink) gst_object_unref(sink);
    if (pipeline) gst_object_unref(pipeline);
    gst_object_unref(source);
    return std::nullopt;
  }
  g_object_set(sink, "sync", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline), source, sink, nullptr);
  std::optional<std::string> text;
  if (gst_element_link(source, sink) &&
      gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE) {
    std::string body;
    constexpr size_t kLimit = 1 << 20;
    // Ten seconds without data end the fetch; a tenth at a time, to see a cancel soon.
    int idle = 0;
    while (!cancelled() && idle < 100) {
      GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink), GST_SECOND / 10);
      if (!sample) {
        if (gst_app_sink_is_eos(GST_APP_SINK(sink))) break;
        ++idle;
        continue;
      }
      idle = 0;
      GstMapInfo map;
      GstBuffer* buffer = gst_sample_get_buffer(sample);
      if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        body.append(reinterpret_cast<const char*>(map.data), map.size);
        gst_buffer_unmap(buffer, &map);
      }
      gst_sample_unref(sample);
      if (body.size() > kLimit) break;
    }
    if (!cancelled() && !body.empty() && body.size() <= kLimit) text = std::move(body);
  }
  gst_element_set_state(pipeline, GST_STATE_NULL);
  gst_object_unref(pipeline);
  return text;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// What the discoverer learned of a resource, or why it could not learn it.
Result<MediaInfo> readDiscovered(GstDiscovererInfo* info, const GError* error) {
  const GstDiscovererResult result =
      info ? gst_discoverer_info_get_result(info) : GST_DISCOVERER_ERROR;
  if (result != GST_DISCOVERER_OK) {
    if (result == GST_DISCOVERER_MISSING_PLUGINS) {
      return Error(kMediaErrorDomain, kMediaErrorCannotDecode, kNoDecoder);
    }
    std::string text = result == GST_DISCOVERER_TIMEOUT ? "The media took too long to open"
                                                        : "The media could not be opened";
    return errorFromGst(const_cast<GError*>(error), text);
  }

  MediaInfo out;
  const GstClockTime duration = gst_discoverer_info_get_duration(info);
  out.duration = gst_discoverer_info_get_live(info) || !GST_CLOCK_TIME_IS_VALID(duration)
                     ? kCMTimeIndefinite
                     : CMTimeMake(static_cast<int64_t>(duration), kNanos);
  int32_t trackID = 1;
  GList* videos = gst_discoverer_info_get_video_streams(info);
  for (GList* l = videos; l; l = l->next) {
    auto* v = static_cast<GstDiscovererVideoInfo*>(l->data);
    TrackInfo t;
    t.trackID = trackID++;
    t.mediaType = AVMediaTypeVideo;
    t.naturalSize = {static_cast<double>(gst_discoverer_video_info_get_width(v)),
                     static_cast<double>(gst_discoverer_video_info_get_height(v))};
    const guint num = gst_discoverer_video_info_get_framerate_num(v);
    const guint den = gst_discoverer_video_info_get_framerate_denom(v);
    if (num > 0 && den > 0) {
      t.minFrameDuration = CMTimeMake(den, static_cast<int32_t>(num));
      t.nominalFrameRate = static_cast<float>(num) / static_cast<float>(den);
    }
    if (const GstTagList* tags =
            gst_discoverer_stream_info_get_tags(GST_DISCOVERER_STREAM_INFO(v))) {
      gchar* orientation = nullptr;
      if (gst_tag_list_get_string(tags, GST_TAG_IMAGE_ORIENTATION, &orientation)) {
        t.preferredTransform = transformForOrientation(orientation);
        g_free(orientation);
      }
    }
    if (out.presentationSize == CGSizeZero) out.presentationSize = t.naturalSize;
    out.tracks.push_back(t);
  }
  gst_discoverer_stream_info_list_free(videos);
  GList* audios = gst_discoverer_info_get_audio_streams(info);
  std::vector<AudioOptionInfo> options;
  for (GList* l = audios; l; l = l->next) {
    auto* a = static_cast<GstDiscovererAudioInfo*>(l->data);
    TrackInfo t;
    t.trackID = trackID++;
    t.mediaType = AVMediaTypeAudio;
    out.tracks.push_back(t);
    AudioOptionInfo option;
    std::string language = languageCode(gst_discoverer_audio_info_get_language(a));
    if (!language.empty()) option.languageCode = language;
    if (const GstTagList* tags =
            gst_discoverer_stream_info_get_tags(GST_DISCOVERER_STREAM_INFO(a))) {
      gchar* title = nullptr;
      if (gst_tag_list_get_string(tags, GST_TAG_TITLE, &title)) {
        option.title = title;
        g_free(title);
      }
    }
    option.displayName = option.title        ? *option.title
                         : !language.empty() ? language
                                             : "Audio " + std::to_string(options.size() + 1);
    options.push_back(option);
  }
  gst_discoverer_stream_info_list_free(audios);
  // A single track offers no choice.
  if (options.size() > 1) out.audioOptions = std::move(options);
  return out;
}

// One asset's examination, on a thread of its own: a source that never answers holds up no
// other load, and a cancel stops its discoverer (and its connection) at once.
class DiscoveryLoad {
 public:
  explicit DiscoveryLoad(MediaRequest request) : request_(std::move(request)) {}

  void cancel() {
    std::lock_guard lock(mutex_);
    if (cancelled_) return;
    cancelled_ = true;
    if (!context_) return;
    // The loop may not be running yet: a source attached now still ends it when it does.
    GSource* wake = g_idle_source_new();
    g_source_set_callback(
        wake,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        g_main_loop_ref(loop_), reinterpret_cast<GDestroyNotify>(g_main_loop_unref));
    g_source_attach(wake, context_);
    g_source_unref(wake);
  }

  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

  // The answer, or none when the load was cancelled.
  std::optional<Result<MediaInfo>> run() {
    if (!initGst())
      return Error(kMediaErrorDomain, kMediaErrorNoBackend, "GStreamer is not available");
    if (auto e = unreadableScheme(request_.url)) return *e;
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::optional<Result<MediaInfo>> out = examine(context);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (!out || cancelled()) return std::nullopt;
    // The container's own duration, where it declares one, whatever the source's length.
    if (out->ok()) {
      if (const auto nanos = playingTimeOf(request_.url, watch_)) {
        (*out)->duration = CMTimeMake(*nanos, kNanos);
      }
    }
    if (out->ok() && endsWith(request_.url.path(), ".m3u8")) {
      if (auto playlist = fetchText(request_, [this] { return cancelled(); })) {
        (*out)->variants = parseMasterPlaylist(*playlist);
      }
    }
    if (cancelled()) return std::nullopt;
    return out;
  }

 private:
  struct Outcome {
    GMainLoop* loop = nullptr;
    GstDiscovererInfo* info = nullptr;
    GError* error = nullptr;
  };

  static void onDiscovered(GstDiscoverer*, GstDiscovererInfo* info, GError* error, gpointer data) {
    auto* outcome = static_cast<Outcome*>(data);
    if (info && !outcome->info) outcome->info = static_cast<GstDiscovererInfo*>(g_object_ref(info));
    if (error && !outcome->error) outcome->error = g_error_copy(error);
  }
  static void onFinished(GstDiscoverer*, gpointer loop) {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
  }

  std::optional<Result<MediaInfo>> examine(GMainContext* context) {
    GError* error = nullptr;
    GstDiscoverer* discoverer = gst_discoverer_new(kExamineSeconds * GST_SECOND, &error);
    if (!discoverer) {
      Error e = errorFromGst(error, "The media could not be examined");
      if (error) g_error_free(error);
      return e;
    }
    Outcome outcome;
    outcome.loop = g_main_loop_new(context, FALSE);
    g_signal_connect(discoverer, "source-setup", G_CALLBACK(onSourceSetup), &watch_);
    g_signal_connect(discoverer, "source-setup",
                     G_CALLBACK(+[](GstDiscoverer*, GstElement* source, gpointer watch) {
                       holdParsersBeside(source);
                       pullFromRingWhenServedInParts(source, static_cast<SourceWatch*>(watch));
                     }),
                     &watch_);
    g_signal_connect(discoverer, "discovered", G_CALLBACK(onDiscovered), &outcome);
    g_signal_connect(discoverer, "finished", G_CALLBACK(onFinished), outcome.loop);
    gst_discoverer_start(discoverer);
    const bool started =
        gst_discoverer_discover_uri_async(discoverer, request_.url.string().c_str());
    bool run = false;
    {
      std::lock_guard lock(mutex_);
      if (started && !cancelled_) {
        context_ = context;
        loop_ = outcome.loop;
        run = true;
      }
    }
    if (run) g_main_loop_run(outcome.loop);
    {
      std::lock_guard lock(mutex_);
      context_ = nullptr;
      loop_ = nullptr;
    }
    gst_discoverer_stop(discoverer);
    g_object_unref(discoverer);
    // A wake a cancel left behind goes with the context.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(outcome.loop);
    std::optional<Result<MediaInfo>> out;
    if (!cancelled()) out = readDiscovered(outcome.info, outcome.error);
    if (out && !out->ok() && outcome.error) {
      if (auto fault = namedFault(request_.url, watch_, outcome.error, nullptr)) *out = *fault;
    }
    // The examination gives up about when a silent server's source would: a server that
    // replied and then sent nothing for much of that time has stalled, whichever gave up first.
    const bool timedOut =
        outcome.info && gst_discoverer_info_get_result(outcome.info) == GST_DISCOVERER_TIMEOUT;
    if (out && !out->ok() && timedOut && isRemote(request_.url) && watch_.replied &&
        silentSeconds(watch_) >= kExamineSeconds / 2.0) {
      *out = stallError(silentSeconds(watch_));
    }
    if (outcome.info) gst_discoverer_info_unref(outcome.info);
    if (outcome.error) g_error_free(outcome.error);
    return out;
  }

  const MediaRequest request_;
  SourceWatch watch_{request_.httpHeaders};
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  GMainContext* context_ = nullptr;  // while the discoverer runs
  GMainLoop* loop_ = nullptr;
};

// The loads under way, so the backend can end them before it goes.
struct DiscoveryLoads {
  std::mutex mutex;
  std::condition_variable idle;
  std::vector<std::shared_ptr<DiscoveryLoad>> running;
};

bool haveAudioDevice() {
  const ProcessInfo& p = Env::current().process;
  if (!p.env("PULSE_SERVER").empty()) return true;
  std::error_code ec;
  const std::string runtime = p.env("XDG_RUNTIME_DIR");
  if (!runtime.empty() && (std::filesystem::exists(runtime + "/pulse/native", ec) ||
                           std::filesystem::exists(runtime + "/pipewire-0", ec))) {
    return true;
  }
  for (const auto& entry : std::filesystem::directory_iterator("/dev/snd", ec)) {
    if (entry.path().filename().string().rfind("pcm", 0) == 0) return true;
  }
  return false;
}

bool audioDevice() {
  static const bool device = haveAudioDevice();
  return device;
}

GstElement* makeAudioSink() {
  if (audioDevice()) {
    if (GstElement* sink = gst_element_factory_make("autoaudiosink", nullptr)) return sink;
  }
  // No output device: the sink still keeps real-time pace, so playback runs as it would.
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  if (sink) g_object_set(sink, "sync", TRUE, nullptr);
  return sink;
}

bool sameRanges(const std::vector<CMTimeRange>& a, const std::vector<CMTimeRange>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return CMTimeCompare(x.start, y.start) == 0 && CMTimeCompare(x.duration, y.duration) == 0;
  });
}

// ---- the pipeline

std::mutex& testHooksMutex() {
  static auto* m = new std::mutex;
  return *m;
}
GstPipelineTestHooks& testHooks() {
  static auto* h = new GstPipelineTestHooks;
  return *h;
}

class GstPlayerPipeline;
// Has the pipeline checked until it is freed: see `checkAnswering`.
void watchAnswers(std::weak_ptr<GstPlayerPipeline> pipeline);

class GstPlayerPipeline : public Pipeline, public std::enable_shared_from_this<GstPlayerPipeline> {
 public:
  GstPlayerPipeline(MediaRequest request, std::weak_ptr<PipelineListener> listener)
      : request_(std::move(request)), listener_(std::move(listener)) {}

  // Only after `teardown`, or when the pipeline never started.
  ~GstPlayerPipeline() override {
    teardown();
    if (bus_) {
      g_signal_handlers_disconnect_by_data(bus_, &watch_);
      gst_bus_disable_sync_message_emission(bus_);
      gst_object_unref(bus_);
    }
    if (playbin_) gst_object_unref(playbin_);
  }

  // Returns at once: making the elements and the first state change wait on GStreamer's locks
  // and on the source (a file that never opens), so they run on a thread of the pipeline's own.
  // Reports the failure when the pipeline cannot be built.
  void start() {
    // What the environment says is read here: the caller's environment may be gone by the time
    // the thread builds.
    audioDevice();
    cachesFolder_ = Env::current().roots.caches() / "media";
    {
      std::lock_guard lock(testHooksMutex());
      const GstPipelineTestHooks& hooks = testHooks();
      openBound_ = request_.url.isFileURL() ? hooks.localOpenBound : std::chrono::seconds(30);
      answerGrace_ = hooks.answerGrace;
      builtHook_ = hooks.built;
    }
    openDeadline_ = std::chrono::steady_clock::now() + openBound_;
    beat();
    watchAnswers(weak_from_this());
    starting_ = true;
    Launcher::launch([this] {
      begin();
      // The last touch of this pipeline on this thread: its teardown may free it right after.
      std::lock_guard lock(startMutex_);
      starting_ = false;
      started_.notify_all();
    });
  }

  // The calls below come from the player's owner. They record what is asked and leave every
  // GStreamer call to the bus thread, which a streaming thread stuck inside an element can hold
  // there: the owner never waits for it.

  void setRate(double rate) override {
    // Paused where the caller saw it last, though the pipeline stops a moment later.
    const gint64 hold = rate <= 0 ? movingPosition() : -1;
    if (hold >= 0) pausedAt_ = hold;
    post([this, rate, hold] {
      std::lock_guard lock(control_);
      desiredRate_ = rate;
      // A play asked in between lifted the hold.
      if (hold >= 0) pausedAt_ = hold;
      if (!ready_ || stopped_) return;
      applyRateLocked();
      // Never held ahead of where the pipeline stopped.
      if (const gint64 stopped = hold >= 0 ? queryPosition() : -1; stopped >= 0 && stopped < hold)
        pausedAt_ = stopped;
      samplePositionLocked();
    });
  }

  void seek(CMTime target, CMTime before, CMTime after, std::function<void(bool)> done) override {
    {
      std::lock_guard lock(commandsMutex_);
      // A failure ends the seeks still queued: one asked after it ends here.
      if (!stopped_ && !failed_) {
        const uint64_t serial = ++seeksAsked_;
        // The position is the target's from now, as a ready pipeline's seek makes it, and no
        // frame is shown until the bus thread takes the seek: one it makes at once shows none
        // from before it.
        if (ready_) {
          soughtAt_ = clampToDuration(nanosFromTime(target));
          std::lock_guard frames(frames_);
          seekAsked_ = serial;
        }
        commands_.push_back({{}, PendingSeek{target, before, after, std::move(done), serial}});
        wakeLocked();
        return;
      }
    }
    // A failed pipeline never becomes ready: a seek parked for that would never end.
    if (done) done(false);
  }

  CMTime currentTime() const override {
    if (!built_) return kCMTimeZero;
    if (const gint64 at = failedAt_; at >= 0) return CMTimeMake(at, kNanos);
    if (const gint64 sought = soughtAt_; sought >= 0) return CMTimeMake(sought, kNanos);
    if (ended_ && duration_ >= 0) return timeFromNanos(duration_);
    if (const gint64 held = heldPosition_; held >= 0) return CMTimeMake(held, kNanos);
    if (const gint64 paused = pausedAt_; paused >= 0) return CMTimeMake(paused, kNanos);
    if (const gint64 pos = ready_ ? sampledPosition(nullptr) : -1; pos >= 0) lastPosition_ = pos;
    return CMTimeMake(lastPosition_, kNanos);
  }

  void setVolume(float volume) override {
    post([this, volume] {
      g_object_set(playbin_, "volume", std::clamp(static_cast<double>(volume), 0.0, 1.0), nullptr);
    });
  }

  void setPreferredPeakBitRate(double bps) override {
    post([this, bps] { applyPeakBitRate(bps); });
  }

  void applyPeakBitRate(double bps) {
    const guint64 kbps = bps > 0 ? std::max<guint64>(1, static_cast<guint64>(bps / 1000)) : 0;
    g_object_set(playbin_, "connection-speed", kbps, nullptr);
    // Demuxers already made read their own copy.
    GstIterator* it = gst_bin_iterate_recurse(GST_BIN(playbin_));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      auto* element = GST_ELEMENT(g_value_get_object(&item));
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(element), "connection-speed")) {
        GParamSpec* property =
            g_object_class_find_property(G_OBJECT_GET_CLASS(element), "connection-speed");
        if (property->value_type == G_TYPE_UINT64) {
          g_object_set(element, "connection-speed", kbps, nullptr);
        } else if (property->value_type == G_TYPE_UINT) {
          g_object_set(element, "connection-speed",
                       static_cast<guint>(std::min<guint64>(kbps, G_MAXUINT)), nullptr);
        }
      }
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }

  void selectAudioOption(size_t index) override {
    post([this, index] {
      g_object_set(playbin_, "current-audio", static_cast<gint>(index), nullptr);
    });
  }

  void setVideoTransform(const CGAffineTransform& transform) override {
    const int direction = directionForTransform(transform);
    if (stopped_) return;
    std::lock_guard lock(commandsMutex_);
    if (direction == askedDirection_) return;
    askedDirection_ = direction;
    // Not built yet: the flip is made turned, before any frame passes it.
    if (!built_) return;
    uint64_t serial = 0;
    // A failed pipeline keeps its last frame shown.
    if (!failed_) {
      // Frames made before the turn are never shown after it, nor those the flip makes before
      // the bus thread turns it.
      std::lock_guard frames(frames_);
      queue_.clear();
      last_ = {};
      serial = ++turnsAsked_;
    }
    commands_.push_back({[this, direction, serial] { turn(direction, serial); }, std::nullopt});
    wakeLocked();
  }

  VideoFrame frameAt(CMTime itemTime) override {
    std::lock_guard lock(frames_);
    if (seekTaken_ < seekAsked_) return {};
    if (queue_.empty()) return last_;
    const double t = CMTimeGetSeconds(itemTime);
    // The newest frame due by `itemTime`; half a millisecond covers rounding.
    ptrdiff_t pick = -1;
    for (size_t i = 0; i < queue_.size(); ++i) {
      if (!(t >= 0) || CMTimeGetSeconds(queue_[i].time) <= t + 0.0005)
        pick = static_cast<ptrdiff_t>(i);
    }
    if (pick < 0) {
      if (last_.buffer) return last_;
      pick = 0;  // nothing shown yet: the first frame rather than none
    }
    last_ = queue_[static_cast<size_t>(pick)];
    queue_.erase(queue_.begin(), queue_.begin() + pick + 1);
    return last_;
  }

  // Quick, on the caller's thread, and waits on nothing the pipeline's threads hold while they
  // call into GStreamer: nothing is reported or shown after it. The seeks still waiting end
  // unfinished with the pipeline's teardown, on a thread of its own.
  void stop() override {
    if (stopped_.exchange(true)) return;
    {
      std::lock_guard lock(listenerMutex_);
      listener_.reset();
    }
    // Freed with the teardown: giving back a frame's memory may wait behind the decoders'.
    std::lock_guard lock(frames_);
    for (auto& f : queue_) retired_.push_back(std::move(f));
    queue_.clear();
    if (last_.buffer) retired_.push_back(std::move(last_));
    last_ = {};
  }

  // The bus thread runs the open bound and the stall check, but a GStreamer call it makes can
  // block for ever (a streaming thread stuck inside an element holds the lock a state change or
  // a seek waits on). The watchdog's thread calls this: a bus thread that has not come round
  // for a while, past the open bound when nothing was reported yet or for the bound itself
  // after, fails the pipeline from here; `fail` reports once, whoever calls it.
  void checkAnswering(std::chrono::steady_clock::time_point now) {
    if (stopped_) return;
    const auto quiet = now - std::chrono::steady_clock::time_point(
                                 std::chrono::steady_clock::duration(beat_.load()));
    if (quiet <= answerGrace_) return;
    if (answered_ ? quiet <= openBound_ + answerGrace_ : now <= openDeadline_ + answerGrace_)
      return;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(quiet).count();
    fail(Error(kMediaErrorDomain, kMediaErrorCannotDecode, "The media stopped answering",
               Value(Map{
                   {NSLocalizedFailureReasonErrorKey,
                    "Its playback did not answer for " + std::to_string(seconds) + " seconds"}})),
         /*mayWait=*/false);
  }

  // GStreamer's order: no one reads the bus any more, the pipeline goes to NULL (which joins
  // its streaming threads), and only then are the messages still queued dropped, with the
  // element references they hold, on this same thread. A bus thread that let go of a message
  // while the pipeline changed state could finalize an element in the middle of that change.
  void teardown() {
    stop();
    endSeeks();
    {
      std::lock_guard lock(frames_);
      retired_.clear();
    }
    stopping_ = true;
    // The start may still be under way: the bus thread is made there.
    {
      std::unique_lock lock(startMutex_);
      started_.wait(lock, [this] { return !starting_; });
    }
    if (busThread_.joinable()) busThread_.join();
    // Those asked while the bus thread went.
    endSeeks();
    if (playbin_) gst_element_set_state(playbin_, GST_STATE_NULL);
    if (bus_) gst_bus_set_flushing(bus_, TRUE);
  }

 private:
  struct PendingSeek {
    CMTime target, before, after;
    std::function<void(bool)> done;
    uint64_t serial = 0;  // the caller's count of seeks; 0 for the pipeline's own
    // The turn whose frame the seek makes again: frames entering the flip count as turned
    // from the seek on.
    uint64_t turn = 0;
  };
  // What the bus thread does next: a seek, or other work.
  struct Command {
    std::function<void()> work;
    std::optional<PendingSeek> seek;
  };

  // The start thread: builds, hands the bus to its thread and asks for the first frame.
  void begin() {
    if (stopped_) return;
    if (auto e = unreadableScheme(request_.url)) {
      fail(*e);
      return;
    }
    if (!build()) {
      fail(Error(kMediaErrorDomain, kMediaErrorNoBackend, "The media pipeline could not be built"));
      return;
    }
    {
      std::lock_guard lock(control_);
      std::lock_guard commands(commandsMutex_);
      // Later turns go to the bus thread.
      direction_ = askedDirection_;
      if (direction_ != 0) g_object_set(flip_, "video-direction", direction_, nullptr);
      bus_ = gst_element_get_bus(playbin_);
      // Seen on the thread that posts it, so before the source's end goes by.
      gst_bus_enable_sync_message_emission(bus_);
      g_signal_connect(bus_, "sync-message::error",
                       G_CALLBACK(+[](GstBus*, GstMessage* m, gpointer data) {
                         auto* watch = static_cast<SourceWatch*>(data);
                         const void* from = GST_MESSAGE_SRC(m);
                         if (from && from == watch->source.load()) watch->failed = true;
                       }),
                       &watch_);
      built_ = true;
    }
    if (builtHook_) builtHook_(playbin_);
    busThread_ = std::thread([this] { watchBus(); });
    if (stopped_) return;
    if (gst_element_set_state(playbin_, GST_STATE_PAUSED) == GST_STATE_CHANGE_FAILURE) {
      // The bus carries the error that says why.
      logger().write(log::Type::Info, "The pipeline did not start: " + request_.url.string());
    }
  }

  // Runs `work` on the bus thread, in order, once the pipeline is built: a property that
  // playbin guards with its own locks is never set from the caller's thread.
  void post(std::function<void()> work) {
    std::lock_guard lock(commandsMutex_);
    commands_.push_back({std::move(work), std::nullopt});
    wakeLocked();
  }

  // Wakes the bus thread's wait.
  void wakeLocked() {
    if (bus_)
      gst_bus_post(bus_, gst_message_new_application(nullptr, gst_structure_new_empty("wake")));
  }

  // One at a time: what is still queued when one sticks stays where a failure finds it.
  void runCommands() {
    for (;;) {
      Command command;
      {
        std::lock_guard lock(commandsMutex_);
        if (commands_.empty()) return;
        command = std::move(commands_.front());
        commands_.pop_front();
      }
      if (command.seek) {
        runSeek(std::move(*command.seek));
      } else if (command.work) {
        command.work();
      }
    }
  }

  void runSeek(PendingSeek seek) {
    std::function<void(bool)> unfinished;
    {
      std::lock_guard lock(control_);
      const uint64_t serial = seek.serial;
      if (stopped_ || failed_) {
        unfinished = std::move(seek.done);
      } else if (!ready_ || stateChangePending()) {
        // A seek sent while the pipeline changes state would finish with that change; it
        // waits for the change's end instead, and makes the turned frame of the one it replaces.
        if (pendingSeek_) {
          unfinished = std::move(pendingSeek_->done);
          seek.turn = std::max(seek.turn, pendingSeek_->turn);
        }
        pendingSeek_ = std::move(seek);
      } else {
        seekLocked(std::move(seek));
      }
      // Made, or waiting with the frames of the change under way, as a seek made on the caller's
      // thread would.
      std::lock_guard frames(frames_);
      seekTaken_ = std::max(seekTaken_, serial);
    }
    if (unfinished) unfinished(false);
  }

  // The bus thread's half of a turn.
  void turn(int direction, uint64_t serial) {
    std::lock_guard lock(control_);
    if (stopped_) return;
    if (direction != direction_) {
      direction_ = direction;
      g_object_set(flip_, "video-direction", direction, nullptr);
    }
    if (serial == 0) return;
    // A failed pipeline keeps its last frame shown.
    if (failed_) {
      turnsApplied_ = serial;
      return;
    }
    {
      std::lock_guard frames(frames_);
      queue_.clear();
      last_ = {};
    }
    // The flip applies from the next frame that passes it, and a paused pipeline sends none:
    // its frame is made again, turned, by seeking to where it stands. A playing pipeline and a
    // seek already waiting bring new frames anyway. A pipeline still pausing may send one more,
    // from past where it was paused: frames count as turned from the seek on.
    if (ready_ && desiredRate_ <= 0 && !pendingSeek_) {
      reprerollLocked(serial);
      return;
    }
    // Frames entering the flip from now on come out turned.
    turnsApplied_ = serial;
    if (!ready_) reprerollWhenReady_ = true;
  }

  // Seeks the pipeline will not answer now, ended unfinished.
  void endSeeks() {
    std::vector<std::function<void(bool)>> seeks;
    {
      std::lock_guard lock(control_);
      seeks.swap(inFlight_);
      if (pendingSeek_) seeks.push_back(std::move(pendingSeek_->done));
      pendingSeek_.reset();
    }
    takeQueuedSeeks(seeks);
    for (auto& s : seeks) {
      if (s) s(false);
    }
  }

  // The answers of the seeks the bus thread has not taken yet; they run as unanswerable.
  void takeQueuedSeeks(std::vector<std::function<void(bool)>>& into) {
    std::lock_guard lock(commandsMutex_);
    for (auto& c : commands_) {
      if (c.seek && c.seek->done) into.push_back(std::move(c.seek->done));
      if (c.seek) c.seek->done = nullptr;
    }
  }

  bool build() {
    playbin_ = gst_element_factory_make("playbin", nullptr);
    GstElement* bin = gst_bin_new(nullptr);
    // The flip takes only some of the formats decoders make (not 4:2:2 or GBR, among others):
    // what it cannot take is converted ahead of it, the rest passes untouched.
    GstElement* toFlip = gst_element_factory_make("videoconvert", nullptr);
    flip_ = gst_element_factory_make("videoflip", nullptr);
    GstElement* convert = gst_element_factory_make("videoconvert", nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    GstElement* sink = gst_element_factory_make("appsink", nullptr);
    GstElement* audio = makeAudioSink();
    if (!playbin_ || !bin || !toFlip || !flip_ || !convert || !filter || !sink || !audio) {
      for (GstElement* e : {bin, toFlip, flip_, convert, filter, sink, audio}) {
        if (e) gst_object_unref(e);
      }
      if (playbin_) gst_object_unref(playbin_);
      playbin_ = nullptr;
      flip_ = nullptr;
      return false;
    }
    GstCaps* caps = gst_caps_from_string("video/x-raw,format=BGRA");
    g_object_set(filter, "caps", caps, nullptr);
    gst_caps_unref(caps);
    // Frames reach the queue a little before their time: a texture asks for the frame of the
    // next refresh, which a sink that rendered just in time would not have yet. Late frames
    // let the decoder skip ahead, as a player's video sink does.
    g_object_set(sink, "sync", TRUE, "max-buffers", 2, "enable-last-sample", FALSE, "ts-offset",
                 static_cast<gint64>(-kFramesAhead), "qos", TRUE, nullptr);
    GstAppSinkCallbacks callbacks{};
    callbacks.new_preroll = &GstPlayerPipeline::onPreroll;
    callbacks.new_sample = &GstPlayerPipeline::onSample;
    callbacks.eos = &GstPlayerPipeline::onVideoEnd;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, this, nullptr);
    gst_bin_add_many(GST_BIN(bin), toFlip, flip_, convert, filter, sink, nullptr);
    if (GstPad* flipIn = gst_element_get_static_pad(flip_, "sink")) {
      gst_pad_add_probe(flipIn, GST_PAD_PROBE_TYPE_BUFFER, &GstPlayerPipeline::onFlipEntry, this,
                        nullptr);
      gst_object_unref(flipIn);
    }
    gst_element_link_many(toFlip, flip_, convert, filter, sink, nullptr);
    GstPad* pad = gst_element_get_static_pad(toFlip, "sink");
    GstPad* ghost = gst_ghost_pad_new("sink", pad);
    gst_object_unref(pad);
    // What each stream delivers is watched where it enters its sink, to tell an end from a cut.
    gst_pad_add_probe(ghost, GST_PAD_PROBE_TYPE_BUFFER, &GstPlayerPipeline::onStreamBuffer, this,
                      nullptr);
    gst_element_add_pad(bin, ghost);
    if (GstPad* audioPad = gst_element_get_static_pad(audio, "sink")) {
      gst_pad_add_probe(audioPad, GST_PAD_PROBE_TYPE_BUFFER, &GstPlayerPipeline::onAudioBuffer,
                        this, nullptr);
      gst_pad_add_probe(audioPad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
                        &GstPlayerPipeline::onAudioSegment, this, nullptr);
      gst_object_unref(audioPad);
    }
    g_object_set(playbin_, "uri", request_.url.string().c_str(), "video-sink", bin, "audio-sink",
                 audio, nullptr);
    // Video and audio with software volume, and no stage the sink bin does not need: it
    // converts what it must, so playbin's own conversion, scaling, deinterlacing, colour balance
    // and subtitle stages stay out.
    constexpr guint kVideo = 1u << 0, kAudio = 1u << 1, kSoftVolume = 1u << 4,
                    kNativeVideo = 1u << 6, kDownload = 1u << 7;
    guint flags = kVideo | kAudio | kSoftVolume | kNativeVideo;
    // A remote file is fetched ahead into a file of its own, which tells what is loaded. The
    // file lives in the application's caches, not the user's, and goes with the pipeline.
    if (!request_.url.isFileURL()) {
      const auto& dir = cachesFolder_;
      // Every folder it makes on the way (Library, Caches) is the user's alone, as the
      // home's other folders are.
      if (files::createDirectories(dir).ok()) {
        std::lock_guard lock(downloadMutex_);
        downloadTemplate_ = (dir / "download-XXXXXX").string();
        flags |= kDownload;
      }
    }
    g_signal_connect(playbin_, "deep-element-added", G_CALLBACK(onElementAdded), this);
    g_object_set(playbin_, "flags", flags, nullptr);
    g_signal_connect(playbin_, "source-setup", G_CALLBACK(onSourceSetup), &watch_);
    return true;
  }

  // The decoder names the download file after it has added the element that keeps it, so the
  // element is watched and given our name back whenever it is given another.
  static void onElementAdded(GstBin*, GstBin* bin, GstElement* element, gpointer self) {
    // The audio frames the container hands a decoder tell how long one frame is. They do not
    // tell how far the media was played: a frame the decoder cannot decode is never heard.
    if (GstElementFactory* factory = gst_element_get_factory(element)) {
      const gchar* name = gst_plugin_feature_get_name(GST_PLUGIN_FEATURE(factory));
      if (std::strcmp(name, "tsdemux") == 0 || std::strcmp(name, "mpegpsdemux") == 0) {
        static_cast<GstPlayerPipeline*>(self)->clockTimed_ = true;
      }
      if (std::strcmp(name, "wavparse") == 0) {
        if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
          gst_pad_add_probe(pad,
                            static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_QUERY_UPSTREAM |
                                                         GST_PAD_PROBE_TYPE_PULL),
                            &GstPlayerPipeline::endAtTheSound, self, nullptr);
          gst_object_unref(pad);
        }
      }
      holdIfParser(bin, element);
      const gchar* klass = gst_element_factory_get_metadata(factory, GST_ELEMENT_METADATA_KLASS);
      if (klass && std::strstr(klass, "Decoder") && std::strstr(klass, "Audio")) {
        if (GstPad* pad = gst_element_get_static_pad(element, "sink")) {
          gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, &GstPlayerPipeline::onAudioFrame, self,
                            nullptr);
          gst_object_unref(pad);
        }
      }
    }
    auto* pipeline = static_cast<GstPlayerPipeline*>(self);
    {
      std::lock_guard lock(pipeline->downloadMutex_);
      if (pipeline->downloadTemplate_.empty()) return;
    }
    GParamSpec* property =
        g_object_class_find_property(G_OBJECT_GET_CLASS(element), "temp-template");
    if (!property || property->value_type != G_TYPE_STRING) return;
    g_signal_connect(element, "notify::temp-template", G_CALLBACK(onTemplateSet), self);
    onTemplateSet(G_OBJECT(element), nullptr, self);
  }
  // A WAV's parser looks for more chunks after the sound, and gives up on the whole file when
  // what is left holds no chunk (the pad byte after an odd-sized sound, or a few stray bytes):
  // the size it is told of the file then ends with the sound.
  static GstPadProbeReturn endAtTheSound(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstQuery* query = GST_PAD_PROBE_INFO_QUERY(info);
    if (!query || GST_QUERY_TYPE(query) != GST_QUERY_DURATION) return GST_PAD_PROBE_OK;
    GstFormat format = GST_FORMAT_UNDEFINED;
    gint64 length = -1;
    gst_query_parse_duration(query, &format, &length);
    if (format != GST_FORMAT_BYTES || length <= 0) return GST_PAD_PROBE_OK;
    auto* pipeline = static_cast<GstPlayerPipeline*>(self);
    uint64_t arrived = 0;
    const DeclaredLength head = headOf(pipeline->request_.url, pipeline->watch_, &arrived);
    const auto end = head.soundEnd();
    const auto size = static_cast<uint64_t>(length);
    if (end && size > *end && size < *end + 1 + 8) {
      gst_query_set_duration(query, GST_FORMAT_BYTES, static_cast<gint64>(*end));
    }
    return GST_PAD_PROBE_OK;
  }
  static void onTemplateSet(GObject* element, GParamSpec*, gpointer self) {
    auto* pipeline = static_cast<GstPlayerPipeline*>(self);
    std::string ours;
    {
      std::lock_guard lock(pipeline->downloadMutex_);
      ours = pipeline->downloadTemplate_;
    }
    // A download file needs the length the server announced: without one the stream stalls or
    // ends at its first read, so it is kept in memory as it arrives instead.
    const bool download = !pipeline->watch_.counted || pipeline->watch_.announced > 0;
    gchar* current = nullptr;
    g_object_get(element, "temp-template", &current, nullptr);
    const bool same = download ? current && ours == current : current == nullptr;
    g_free(current);
    if (!same) g_object_set(element, "temp-template", download ? ours.c_str() : nullptr, nullptr);
    if (download && !g_object_get_data(element, "waits-for-download")) {
      g_object_set_data(element, "waits-for-download", element);
      if (GstPad* src = gst_element_get_static_pad(GST_ELEMENT(element), "src")) {
        gst_pad_add_probe(
            src, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_PULL | GST_PAD_PROBE_TYPE_BLOCK),
            &GstPlayerPipeline::waitForDownload, pipeline, nullptr);
        gst_object_unref(src);
      }
    }
  }

  // A server that does not say it serves a body from any byte on is read once, in order: asked
  // for a part, it refuses or sends the whole body again. A read ahead of the download waits for
  // it rather than asking the server for that part; a flush (a seek, the teardown) ends the wait
  // and the read. Reads of what arrived, and every read from a server that serves parts, pass.
  static GstPadProbeReturn waitForDownload(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
    auto* pipeline = static_cast<GstPlayerPipeline*>(self);
    SourceWatch& watch = pipeline->watch_;
    if (watch.ranges) return GST_PAD_PROBE_PASS;
    const int64_t announced = watch.announced;
    // A read from the body's end on is answered as the end without asking the server.
    if (announced > 0 && info->offset >= static_cast<uint64_t>(announced)) {
      return GST_PAD_PROBE_PASS;
    }
    const uint64_t end = std::min<uint64_t>(info->offset + info->size,
                                            announced > 0 ? static_cast<uint64_t>(announced)
                                                          : UINT64_MAX);
    // Bytes the source has but the download does not yet hold make the download ask the server
    // for them again.
    const auto arrived = [&] { return watch.handedOn >= end; };
    if (arrived()) return GST_PAD_PROBE_PASS;
    std::unique_lock lock(watch.arrivalMutex);
    for (;;) {
      // Held while flushing, the read ends as flushed.
      if (GST_PAD_IS_FLUSHING(pad)) return GST_PAD_PROBE_OK;
      if (arrived() || watch.ended || pipeline->failed_ || pipeline->stopped_) {
        return GST_PAD_PROBE_PASS;
      }
      watch.arrival.wait_for(lock, std::chrono::milliseconds(10));
    }
  }

  // The frame goes on from the flip to the sink on this same thread, before the next enters.
  static GstPadProbeReturn onFlipEntry(GstPad*, GstPadProbeInfo*, gpointer self) {
    auto* pipeline = static_cast<GstPlayerPipeline*>(self);
    pipeline->flipEntryTurn_ = pipeline->turnsApplied_.load();
    return GST_PAD_PROBE_OK;
  }

  static GstFlowReturn onPreroll(GstAppSink* sink, gpointer self) {
    if (GstSample* sample = gst_app_sink_pull_preroll(sink)) {
      static_cast<GstPlayerPipeline*>(self)->take(sample);
      gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
  }
  // The video ran out; a paused sink announces it before it reports its preroll done.
  static void onVideoEnd(GstAppSink*, gpointer self) {
    static_cast<GstPlayerPipeline*>(self)->videoEnded_ = true;
  }
  static GstFlowReturn onSample(GstAppSink* sink, gpointer self) {
    if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
      static_cast<GstPlayerPipeline*>(self)->take(sample);
      gst_sample_unref(sample);
    }
    return GST_FLOW_OK;
  }

  // The streaming thread: one BGRA copy per frame, kept with its stream time.
  void take(GstSample* sample) {
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstVideoInfo info;
    if (!buffer || !gst_video_info_from_caps(&info, gst_sample_get_caps(sample))) return;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &info, buffer, GST_MAP_READ)) return;
    auto pixels = std::make_shared<flutter::PixelBuffer>();
    pixels->width = GST_VIDEO_FRAME_WIDTH(&frame);
    pixels->height = GST_VIDEO_FRAME_HEIGHT(&frame);
    pixels->bytesPerRow = static_cast<size_t>(pixels->width) * 4;
    const auto* data = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, 0));
    const auto stride = static_cast<size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&frame, 0));
    const size_t rows = static_cast<size_t>(pixels->height);
    if (stride == pixels->bytesPerRow) {
      pixels->pixels.assign(data, data + stride * rows);
    } else {
      pixels->pixels.reserve(pixels->bytesPerRow * rows);
      for (size_t y = 0; y < rows; ++y) {
        pixels->pixels.insert(pixels->pixels.end(), data + y * stride,
                              data + y * stride + pixels->bytesPerRow);
      }
    }
    gst_video_frame_unmap(&frame);
    GstClockTime pts = GST_BUFFER_PTS(buffer);
    if (const GstSegment* segment = gst_sample_get_segment(sample);
        segment && GST_CLOCK_TIME_IS_VALID(pts)) {
      pts = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, pts);
      if (GST_CLOCK_TIME_IS_VALID(pts)) {
        pts =
            static_cast<GstClockTime>(std::max<gint64>(0, static_cast<gint64>(pts) - startNanos_));
      }
    }
    VideoFrame f{
        std::move(pixels),
        GST_CLOCK_TIME_IS_VALID(pts) ? CMTimeMake(static_cast<int64_t>(pts), kNanos) : kCMTimeZero,
        0};
    std::lock_guard lock(frames_);
    // The flip had not turned as asked when the frame entered it.
    if (flipEntryTurn_ != turnsAsked_) return;
    f.serial = ++serial_;
    queue_.push_back(std::move(f));
    while (queue_.size() > 6) queue_.pop_front();
  }

  template <class F>
  void report(F f) {
    std::shared_ptr<PipelineListener> l;
    {
      std::lock_guard lock(listenerMutex_);
      l = listener_.lock();
    }
    if (l) f(*l);
  }

  // Some broken files stall the preroll without an error; they fail after a while instead of
  // leaving the player waiting for ever. Local files get less time than remote ones.
  void watchBus() {
    const bool local = request_.url.isFileURL();
    const std::chrono::seconds bound(local ? 10 : 30);
    const auto deadline = openDeadline_;
    bool timedOut = false;
    while (!stopping_) {
      beat();
      runCommands();
      GstMessage* m = gst_bus_timed_pop(bus_, 50 * GST_MSECOND);
      if (m) {
        handle(m);
        gst_message_unref(m);
      }
      if (!timedOut && !ready_ && !failed_ && std::chrono::steady_clock::now() > deadline) {
        timedOut = true;
        fail(Error(kMediaErrorDomain, kMediaErrorCannotDecode, "The media did not start playing",
                   Value(Map{{NSLocalizedFailureReasonErrorKey,
                              "No picture or sound could be decoded from it"}})));
      }
      {
        std::lock_guard lock(control_);
        samplePositionLocked();
      }
      pollLoadedRanges();
      followDuration();
      failIfStalled(local ? bound : std::chrono::seconds(kSilenceSeconds));
    }
  }

  // A ready pipeline that waits for a seek or plays, and for `bound` (a file's time to open; a
  // remote source's silence) neither moves nor receives a byte, has a source that stalled: it
  // fails, which also answers the seeks it holds.
  void failIfStalled(std::chrono::seconds bound) {
    const auto now = std::chrono::steady_clock::now();
    bool waiting = false;
    {
      std::lock_guard lock(control_);
      waiting = ready_ && !failed_ && !stopped_ && !ended_ &&
                (!inFlight_.empty() || pendingSeek_ || desiredRate_ > 0);
    }
    const uint64_t received = watch_.received;
    const gint64 position = waiting ? queryPosition() : -1;
    if (!waiting || received != stallBytes_ || position != stallPosition_) {
      stallBytes_ = received;
      stallPosition_ = position;
      stallSince_ = now;
      return;
    }
    if (now - stallSince_ <= bound) return;
    if (!request_.url.isFileURL()) {
      fail(stallError(static_cast<double>(bound.count())));
      return;
    }
    const std::string reason = "Nothing arrived for " + std::to_string(bound.count()) + " seconds";
    fail(Error(kMediaErrorDomain, kMediaErrorCannotOpen, "The media stopped loading",
               Value(Map{{NSLocalizedFailureReasonErrorKey, reason}})));
  }

  void handle(GstMessage* m) {
    switch (messageType(m)) {
      case GST_MESSAGE_ASYNC_DONE:
        asyncDone();
        break;
      case GST_MESSAGE_ERROR: {
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_error(m, &error, &debug);
        if (debug) logger().write(log::Type::Info, std::string("Playback error detail: ") + debug);
        Error e = namedError(request_.url, watch_, error, debug, "The media could not be played");
        if (error) g_error_free(error);
        g_free(debug);
        fail(e);
        break;
      }
      case GST_MESSAGE_QOS: {
        // A frame dropped for being late, by its sink or by a decoder that skips ahead, was
        // decoded or decodable all the same. A decoder names only where the frame starts.
        guint64 streamTime = GST_CLOCK_TIME_NONE, duration = GST_CLOCK_TIME_NONE;
        gst_message_parse_qos(m, nullptr, nullptr, &streamTime, nullptr, &duration);
        if (GST_CLOCK_TIME_IS_VALID(streamTime)) {
          markReached(static_cast<gint64>(streamTime) + (GST_CLOCK_TIME_IS_VALID(duration)
                                                             ? static_cast<gint64>(duration)
                                                             : frameNanos_.load()));
        }
        break;
      }
      case GST_MESSAGE_EOS: {
        bool open = false, timed = true;
        // Only a duration the container declares binds: a parser's guess from the bitrate
        // never makes whole media fail.
        if (shortOfDeclaration(&open, &timed) || (!open && timed && endedEarly())) {
          // A cut file plays to where its data stops and ends there: that is a failure, not
          // the end of the media. Over the network, the server may have stopped short of the
          // length it announced.
          fail(Error(kMediaErrorDomain, kMediaErrorCannotDecode, kIncomplete,
                     Value(Map{{NSLocalizedFailureReasonErrorKey,
                                shortOfAnnounced(watch_) ? kEndedEarly : kCutShort}})));
          break;
        }
        // Sizes left open or no declared duration make a parser's duration up: the stream's end
        // is the media's.
        if ((open || !timed) && reachedNanos_ > 0 && reachedNanos_ < duration_)
          duration_ = reachedNanos_.load();
        // Media of no known duration that played to its end lasts as long as it played.
        if (duration_ < 0 && reachedNanos_ > 0) {
          duration_ = reachedNanos_.load();
          reportDuration();
        }
        // The true end of media whose duration fell short: by more than rounding where the
        // container declares it, by any margin where it was the parser's guess.
        const bool guessed = (open || !timed) && !timeDeclared_;
        if ((durationFollows_ || guessed || reachedNanos_ > duration_ + slack()) &&
            extendDuration(reachedNanos_)) {
          reportDuration();
        }
        ended_ = true;
        {
          std::lock_guard order(reporting_);
          if (!failed_) report([](PipelineListener& l) { l.pipelineEnded(); });
        }
        break;
      }
      case GST_MESSAGE_DURATION_CHANGED: {
        gint64 d = -1;
        // A served stream measured once its whole body came: the measure replaces the guess.
        if (ready_ && !timeDeclared_ && !request_.url.isFileURL()) {
          if (const auto measured = playingTimeOf(request_.url, watch_)) {
            duration_ = *measured;
            timeDeclared_ = true;
            reportDuration();
            break;
          }
        }
        if (ready_ && !timeDeclared_ && gst_element_query_duration(playbin_, GST_FORMAT_TIME, &d) &&
            extendDuration(d)) {
          reportDuration();
        }
        break;
      }
      case GST_MESSAGE_BUFFERING: {
        gint percent = 100;
        gst_message_parse_buffering(m, &percent);
        likelyToKeepUp_ = percent >= 100;
        if (ready_) loaded_ = loadedRanges();
        report([likely = likelyToKeepUp_, loaded = loaded_](PipelineListener& l) {
          l.pipelineBuffering(likely, loaded);
        });
        break;
      }
      default:
        break;
    }
  }

  static GstPadProbeReturn onStreamBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (!buffer) return GST_PAD_PROBE_OK;
    // Compressed frames may carry only a decoding time.
    GstClockTime start =
        GST_BUFFER_PTS_IS_VALID(buffer) ? GST_BUFFER_PTS(buffer) : GST_BUFFER_DTS(buffer);
    if (!GST_CLOCK_TIME_IS_VALID(start)) return GST_PAD_PROBE_OK;
    auto* pipeline = static_cast<GstPlayerPipeline*>(self);
    // A frame without a duration lasts until the next one.
    const GstClockTime length = GST_BUFFER_DURATION_IS_VALID(buffer)
                                    ? GST_BUFFER_DURATION(buffer)
                                    : static_cast<GstClockTime>(pipeline->frameNanos_.load());
    GstClockTime end = start + length;
    if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
      const GstSegment* segment = nullptr;
      gst_event_parse_segment(event, &segment);
      if (segment && segment->format == GST_FORMAT_TIME) {
        // A last frame whose guessed length runs past the segment ends with it.
        if (GST_CLOCK_TIME_IS_VALID(segment->stop)) end = std::min(end, segment->stop);
        end = gst_segment_to_stream_time(segment, GST_FORMAT_TIME, std::max(end, segment->start));
        const GstClockTime first =
            gst_segment_to_stream_time(segment, GST_FORMAT_TIME, std::max(start, segment->start));
        if (GST_CLOCK_TIME_IS_VALID(first)) pipeline->markFirst(static_cast<gint64>(first));
      }
      gst_event_unref(event);
    }
    if (GST_CLOCK_TIME_IS_VALID(end)) pipeline->markReached(static_cast<gint64>(end));
    return GST_PAD_PROBE_OK;
  }

  // Audio frames as the container holds them: their length bounds what an encoder's priming
  // and padding leave between the declared duration and the last frame.
  static GstPadProbeReturn onAudioFrame(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer && GST_BUFFER_DURATION_IS_VALID(buffer)) {
      auto* pipeline = static_cast<GstPlayerPipeline*>(self);
      const auto length = static_cast<gint64>(GST_BUFFER_DURATION(buffer));
      gint64 longest = pipeline->audioFrameNanos_.load();
      while (length > longest &&
             !pipeline->audioFrameNanos_.compare_exchange_weak(longest, length)) {
      }
    }
    return GST_PAD_PROBE_OK;
  }
  // Decoded sound, as it reaches its sink: heard.
  static GstPadProbeReturn onAudioBuffer(GstPad* pad, GstPadProbeInfo* info, gpointer self) {
    onAudioFrame(pad, info, self);
    GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
    if (buffer && GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DURATION_IS_VALID(buffer)) {
      // Only what lies inside the segment is played.
      guint64 start = 0, stop = 0;
      if (GstEvent* event = gst_pad_get_sticky_event(pad, GST_EVENT_SEGMENT, 0)) {
        const GstSegment* segment = nullptr;
        gst_event_parse_segment(event, &segment);
        if (segment && segment->format == GST_FORMAT_TIME &&
            gst_segment_clip(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer),
                             GST_BUFFER_PTS(buffer) + GST_BUFFER_DURATION(buffer), &start, &stop)) {
          static_cast<GstPlayerPipeline*>(self)->audioPlayed_ += static_cast<gint64>(stop - start);
        }
        gst_event_unref(event);
      }
    }
    return onStreamBuffer(pad, info, self);
  }
  static GstPadProbeReturn onAudioSegment(GstPad*, GstPadProbeInfo* info, gpointer self) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (!event || GST_EVENT_TYPE(event) != GST_EVENT_SEGMENT) return GST_PAD_PROBE_OK;
    const GstSegment* segment = nullptr;
    gst_event_parse_segment(event, &segment);
    if (!segment || segment->format != GST_FORMAT_TIME) return GST_PAD_PROBE_OK;
    auto* pipeline = static_cast<GstPlayerPipeline*>(self);
    pipeline->audioPlayed_ = 0;
    pipeline->audioFrom_ =
        static_cast<gint64>(gst_segment_to_stream_time(segment, GST_FORMAT_TIME, segment->start));
    return GST_PAD_PROBE_OK;
  }

  // Media whose streams run on past its duration by more than rounding declared none (or a
  // wrong one): from then on its duration follows what the streams have delivered.
  void followDuration() {
    if (!ready_ || failed_ || ended_ || duration_ < 0) return;
    const gint64 reached = reachedNanos_;
    if (!durationFollows_) {
      if (reached <= duration_ + slack()) return;
      durationFollows_ = true;
    }
    if (extendDuration(reached)) reportDuration();
  }

  // Takes a longer duration; false when `nanos` is not longer.
  bool extendDuration(gint64 nanos) {
    gint64 d = duration_.load();
    if (d < 0) return false;
    while (nanos > d) {
      if (duration_.compare_exchange_weak(d, nanos)) return true;
    }
    return false;
  }

  void reportDuration() {
    report([d = duration_.load()](PipelineListener& l) {
      l.pipelineDurationChanged(timeFromNanos(d));
    });
  }

  // Where the media's own time starts, before it is ready: the earliest the sinks were given.
  void markFirst(gint64 nanos) {
    if (ready_) return;
    gint64 first = firstNanos_.load();
    while ((first < 0 || nanos < first) && !firstNanos_.compare_exchange_weak(first, nanos)) {
    }
  }

  // The pipeline's position in the media's time; -1 when it tells none.
  gint64 queryPosition() const {
    gint64 pos = -1;
    if (!gst_element_query_position(playbin_, GST_FORMAT_TIME, &pos) || pos < 0) return -1;
    return std::max<gint64>(0, pos - startNanos_);
  }

  // `nanos` in the streams' own time.
  void markReached(gint64 nanos) {
    nanos -= startNanos_;
    gint64 reached = reachedNanos_.load();
    while (nanos > reached && !reachedNanos_.compare_exchange_weak(reached, nanos)) {
    }
  }

  // The streams stopped short of the declared duration by more than rounding: at least half a
  // frame, and never less than 20 ms.
  bool endedEarly() const {
    const gint64 duration = duration_;
    if (duration <= 0) return false;
    return reachedNanos_ + slack() < duration;
  }

  // How far the streams' end may be from the declared duration by rounding alone. Audio may
  // be two frames off: encoders count their priming and padding frames in the duration they
  // declare, and a parser drops them.
  gint64 slack() const {
    return std::max<gint64>({20 * GST_MSECOND, frameNanos_ / 2, 2 * audioFrameNanos_.load()});
  }

  // What the media's container or its transport declares and did not arrive: bytes short of
  // the declared length, or sound short of the declared sample count. Parsers play what there
  // is of a cut file as if it were whole, with a duration to match.
  // `leftOpen` tells whether the writer left the sizes open.
  // `timed` tells whether the container declares how long it plays.
  bool shortOfDeclaration(bool* leftOpen, bool* timed) {
    if (!request_.url.isFileURL()) {
      if (!watch_.counted) return false;
      if (bodyEndedEarly(watch_)) return true;
    }
    uint64_t arrived = 0;
    const DeclaredLength head = headOf(request_.url, watch_, &arrived);
    if (arrived == 0) return false;
    *leftOpen = head.leftOpen();
    *timed = head.declaresTime();
    if (head.shortOf(arrived)) return true;
    // Sound played from a place on: all of the declared count after it reached the sink. A
    // parser that ended before any sound reached it played none of it.
    const std::optional<int64_t> declared = head.declaredNanos();
    const gint64 from = audioFrom_;
    return declared && (from < 0 || from + audioPlayed_ + head.slackNanos() < *declared);
  }

  // Every seek still waiting ends unfinished, then the failure is reported; once only, from
  // whichever thread comes first. The watchdog may not wait: a bus thread stuck inside
  // GStreamer may hold `control_`, and the seeks it holds then end with the teardown.
  void fail(const Error& e, bool mayWait = true) {
    if (stopped_ || failed_.exchange(true)) return;
    std::vector<std::function<void(bool)>> seeks;
    std::unique_lock lock(control_, std::defer_lock);
    if (mayWait) {
      lock.lock();
    } else if (!lock.try_lock()) {
      failedAt_ = std::clamp<gint64>(lastPosition_, 0, std::max<gint64>(reachedNanos_, 0));
    }
    if (lock.owns_lock()) {
      // The position stays where playback stopped: never past what the streams delivered,
      // whatever a cut file's pipeline answers after its end.
      gint64 pos = -1;
      if (!ready_ || !mayWait || (pos = queryPosition()) < 0) {
        pos = lastPosition_;
      }
      failedAt_ = std::clamp<gint64>(pos, 0, std::max<gint64>(reachedNanos_, 0));
      seeks.swap(inFlight_);
      if (pendingSeek_) seeks.push_back(std::move(pendingSeek_->done));
      pendingSeek_.reset();
      lock.unlock();
    }
    takeQueuedSeeks(seeks);
    {
      // Those seeks are never made: the frames there are stay.
      std::lock_guard frames(frames_);
      seekTaken_ = seekAsked_;
    }
    for (auto& s : seeks) {
      if (s) s(false);
    }
    std::lock_guard order(reporting_);
    answered_ = true;
    report([&](PipelineListener& l) { l.pipelineFailed(e); });
  }

  void beat() { beat_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

  // What is loaded, in stream time: a file is there whole once the pipeline is ready; a remote
  // resource has what the buffering queries answer, in time or as parts of the whole.
  std::vector<CMTimeRange> loadedRanges() {
    const gint64 duration = duration_;
    std::vector<std::pair<gint64, gint64>> spans;
    if (request_.url.isFileURL()) {
      if (duration > 0) spans.emplace_back(0, duration);
    } else {
      for (GstFormat format : {GST_FORMAT_TIME, GST_FORMAT_PERCENT}) {
        if (format == GST_FORMAT_PERCENT && duration <= 0) break;
        GstQuery* query = gst_query_new_buffering(format);
        if (gst_element_query(playbin_, query)) {
          GstFormat answered = GST_FORMAT_UNDEFINED;
          gst_query_parse_buffering_range(query, &answered, nullptr, nullptr, nullptr);
          auto toNanos = [&](gint64 v) {
            return answered == GST_FORMAT_PERCENT
                       ? static_cast<gint64>(gst_util_uint64_scale(static_cast<guint64>(v),
                                                                   static_cast<guint64>(duration),
                                                                   GST_FORMAT_PERCENT_MAX))
                       : v;
          };
          if (answered == GST_FORMAT_TIME || answered == GST_FORMAT_PERCENT) {
            for (guint i = 0; i < gst_query_get_n_buffering_ranges(query); ++i) {
              gint64 start = -1, stop = -1;
              if (gst_query_parse_nth_buffering_range(query, i, &start, &stop) && start >= 0 &&
                  stop > start) {
                spans.emplace_back(toNanos(start), toNanos(stop));
              }
            }
          }
        }
        gst_query_unref(query);
        if (!spans.empty()) break;
      }
    }
    // In order, touching spans joined.
    std::sort(spans.begin(), spans.end());
    std::vector<CMTimeRange> out;
    gint64 start = -1, stop = -1;
    for (const auto& [s, e] : spans) {
      if (start >= 0 && s <= stop) {
        stop = std::max(stop, e);
        continue;
      }
      if (start >= 0) out.push_back({CMTimeMake(start, kNanos), CMTimeMake(stop - start, kNanos)});
      start = s;
      stop = e;
    }
    if (start >= 0) out.push_back({CMTimeMake(start, kNanos), CMTimeMake(stop - start, kNanos)});
    return out;
  }

  // A remote resource loads as it plays: its ranges are asked for now and then.
  void pollLoadedRanges() {
    if (!ready_ || failed_ || request_.url.isFileURL()) return;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextRangePoll_) return;
    nextRangePoll_ = now + std::chrono::milliseconds(250);
    auto ranges = loadedRanges();
    if (sameRanges(ranges, loaded_)) return;
    loaded_ = std::move(ranges);
    report([likely = likelyToKeepUp_, loaded = loaded_](PipelineListener& l) {
      l.pipelineBuffering(likely, loaded);
    });
  }

  void asyncDone() {
    std::vector<std::function<void(bool)>> finished;
    bool becameReady = false;
    MediaInfo info;
    {
      std::lock_guard lock(control_);
      if (stopped_ || failed_) return;
      if (!ready_) {
        if (const gint64 first = firstNanos_; clockTimed_ && first > 0) {
          startNanos_ = first;
          reachedNanos_ = std::max<gint64>(0, reachedNanos_ - first);
        }
        ready_ = true;
        becameReady = true;
        info = readInfoLocked();
        if (pendingSeek_) {
          auto p = std::move(*pendingSeek_);
          pendingSeek_.reset();
          seekLocked(std::move(p));
        } else if (reprerollWhenReady_) {
          reprerollLocked();
        }
        reprerollWhenReady_ = false;
        applyRateLocked();
      } else {
        finished.swap(inFlight_);
        if (pendingSeek_) {
          auto p = std::move(*pendingSeek_);
          pendingSeek_.reset();
          seekLocked(std::move(p));
        } else {
          stepBackIfNoFrameLocked();
        }
      }
      samplePositionLocked();
    }
    for (auto& f : finished) {
      if (f) f(true);
    }
    if (!becameReady) return;
    {
      // The watchdog may have failed the pipeline while this thread was held up.
      std::lock_guard order(reporting_);
      if (failed_) return;
      answered_ = true;
      report([&](PipelineListener& l) { l.pipelineReady(info); });
    }
    loaded_ = loadedRanges();
    if (!loaded_.empty()) {
      report([likely = likelyToKeepUp_, loaded = loaded_](PipelineListener& l) {
        l.pipelineBuffering(likely, loaded);
      });
    }
  }

  MediaInfo readInfoLocked() {
    MediaInfo info;
    gint64 d = -1;
    if (gst_element_query_duration(playbin_, GST_FORMAT_TIME, &d) && d >= 0) duration_ = d;
    // The container's own duration, where it declares one, whatever the parser made of the
    // bytes it has seen.
    if (const auto declared = playingTimeOf(request_.url, watch_)) {
      duration_ = *declared;
      timeDeclared_ = true;
    }
    info.duration = timeFromNanos(duration_);
    GstPad* pad = nullptr;
    g_signal_emit_by_name(playbin_, "get-video-pad", 0, &pad);
    if (pad) {
      if (GstCaps* caps = gst_pad_get_current_caps(pad)) {
        GstVideoInfo vi;
        if (gst_video_info_from_caps(&vi, caps)) {
          info.presentationSize = {static_cast<double>(GST_VIDEO_INFO_WIDTH(&vi)),
                                   static_cast<double>(GST_VIDEO_INFO_HEIGHT(&vi))};
          if (GST_VIDEO_INFO_FPS_N(&vi) > 0 && GST_VIDEO_INFO_FPS_D(&vi) > 0) {
            frameNanos_ = static_cast<gint64>(
                gst_util_uint64_scale(GST_SECOND, static_cast<guint64>(GST_VIDEO_INFO_FPS_D(&vi)),
                                      static_cast<guint64>(GST_VIDEO_INFO_FPS_N(&vi))));
          }
        }
        gst_caps_unref(caps);
      }
      gst_object_unref(pad);
    }
    gint videos = 0;
    g_object_get(playbin_, "n-video", &videos, nullptr);
    hasVideo_ = videos > 0;
    // Which audio choice plays; the choices and their names are the asset's, from its
    // examination.
    gint audios = 0, current = 0;
    g_object_get(playbin_, "n-audio", &audios, "current-audio", &current, nullptr);
    if (audios > 1) info.selectedAudioOption = current > 0 ? static_cast<size_t>(current) : 0;
    return info;
  }

  bool stateChangePending() const {
    GstState current, pending;
    return gst_element_get_state(playbin_, &current, &pending, 0) == GST_STATE_CHANGE_ASYNC;
  }

  void applyRateLocked() {
    if (desiredRate_ <= 0) {
      gst_element_set_state(playbin_, GST_STATE_PAUSED);
      return;
    }
    // Playing goes on from the last frame, wherever the seek past it was said to land.
    heldPosition_ = -1;
    pausedAt_ = -1;
    stepsBack_ = 0;
    if (desiredRate_ != playbackRate_) {
      gint64 pos = 0;
      gst_element_query_position(playbin_, GST_FORMAT_TIME, &pos);
      if (gst_element_seek(playbin_, desiredRate_, GST_FORMAT_TIME,
                           static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                           GST_SEEK_TYPE_SET, std::max<gint64>(pos, 0), GST_SEEK_TYPE_NONE, -1)) {
        playbackRate_ = desiredRate_;
      }
    }
    gst_element_set_state(playbin_, GST_STATE_PLAYING);
  }

  // Seeks exactly to where the pipeline stands, so a paused one makes its frame again.
  void reprerollLocked(uint64_t turn = 0) {
    // Where the caller was told it paused.
    gint64 pos = pausedAt_;
    if (pos < 0 && (pos = queryPosition()) < 0) {
      pos = lastPosition_;
    }
    PendingSeek seek{CMTimeMake(pos, kNanos), kCMTimeZero, kCMTimeZero, nullptr, 0, turn};
    if (stateChangePending()) {
      pendingSeek_ = std::move(seek);
    } else {
      seekLocked(std::move(seek));
    }
  }

  // A seek past the video's last frame (audio often runs a little longer) prerolls no picture,
  // while the frame shown at that time is the last one. The frame is found by seeking back a
  // frame at a time, the position staying where the seek was asked to land.
  void stepBackIfNoFrameLocked() {
    // Only a seek whose video ran out: a preroll done that the seek did not cause finds no
    // frame either.
    if (!hasVideo_ || seekNanos_ <= 0 || !videoEnded_) return;
    {
      std::lock_guard lock(frames_);
      if (!queue_.empty() || last_.buffer) {
        stepsBack_ = 0;
        return;
      }
    }
    // A second of frames at most: a gap longer than that is not an early end.
    const gint64 frame = frameNanos_;
    if (stepsBack_ == 0) stepBackFrom_ = seekNanos_;
    if (static_cast<gint64>(stepsBack_ + 1) * frame > GST_SECOND) return;
    ++stepsBack_;
    const gint64 at = std::max<gint64>(0, stepBackFrom_ - stepsBack_ * frame);
    const int steps = stepsBack_;
    seekLocked({CMTimeMake(at, kNanos), kCMTimeZero, kCMTimeZero, nullptr});
    stepsBack_ = steps;
    heldPosition_ = stepBackFrom_;
  }

  void seekLocked(PendingSeek seek) {
    // A keyframe may be seconds from the target, so only a seek free to land anywhere snaps to
    // one; any bounded tolerance is met by landing exactly.
    const bool anywhere = (seek.before.flags & kCMTimeFlags_PositiveInfinity) &&
                          (seek.after.flags & kCMTimeFlags_PositiveInfinity);
    const auto flags = static_cast<GstSeekFlags>(
        GST_SEEK_FLAG_FLUSH | (anywhere ? (GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST)
                                        : GST_SEEK_FLAG_ACCURATE));
    const gint64 ns = clampToDuration(nanosFromTime(seek.target));
    std::function<void(bool)> done = std::move(seek.done);
    if (seek.turn != 0) turnsApplied_ = seek.turn;
    {
      // Frames from before the seek are never shown after it.
      std::lock_guard lock(frames_);
      queue_.clear();
      last_ = {};
    }
    ended_ = false;
    lastPosition_ = ns;
    seekNanos_ = ns;
    reachedNanos_ = ns;
    videoEnded_ = false;
    heldPosition_ = -1;
    pausedAt_ = -1;
    stepsBack_ = 0;
    // It stands at the target until the seek lands.
    publishPosition(ns, 0);
    lastReading_ = {ns, false, std::chrono::steady_clock::now()};
    if (seek.serial != 0) {
      std::lock_guard lock(commandsMutex_);
      if (seek.serial == seeksAsked_) soughtAt_ = -1;
    }
    if (!gst_element_seek(playbin_, playbackRate_ > 0 ? playbackRate_ : 1.0, GST_FORMAT_TIME, flags,
                          GST_SEEK_TYPE_SET, ns + startNanos_, GST_SEEK_TYPE_NONE, -1)) {
      if (done) done(false);
      return;
    }
    inFlight_.push_back(std::move(done));
  }

  gint64 clampToDuration(gint64 nanos) const {
    const gint64 duration = duration_;
    return duration >= 0 ? std::min(nanos, duration) : nanos;
  }

  // The bus thread's last reading of the position, and how fast it was moving then.
  void publishPosition(gint64 nanos, double rate) {
    std::lock_guard lock(positionMutex_);
    sample_ = {nanos, rate, std::chrono::steady_clock::now()};
  }

  // Read each turn of the bus thread, so the caller's thread never queries the pipeline. A seek
  // under way stands where it was asked to land until it does.
  void samplePositionLocked() {
    if (!ready_ || failed_ || stopped_ || !inFlight_.empty() || pendingSeek_) return;
    const gint64 pos = queryPosition();
    if (pos < 0) return;
    GstState current = GST_STATE_VOID_PENDING, pending = GST_STATE_VOID_PENDING;
    gst_element_get_state(playbin_, &current, &pending, 0);
    bool moving = desiredRate_ > 0 && !ended_ && current == GST_STATE_PLAYING &&
                  pending == GST_STATE_VOID_PENDING;
    // A playing pipeline that stalls (waiting for data) stands: the position is moved on only
    // while it is seen to move, so it never runs ahead and back again. Readings close together
    // may show no move yet.
    const auto now = std::chrono::steady_clock::now();
    if (now - lastReading_.at >= kReadingsApart) {
      lastReading_.moved = pos > lastReading_.nanos;
      lastReading_.nanos = pos;
      lastReading_.at = now;
    }
    moving = moving && lastReading_.moved;
    publishPosition(pos, moving ? playbackRate_ : 0);
  }

  // The position from the last reading, moved on by the time since when it was moving; never
  // past the duration (one that proves short grows ahead of the position instead); -1 before
  // any reading. A reading a while old is not moved on further: the pipeline may have stalled.
  gint64 sampledPosition(bool* moving) const {
    PositionSample s;
    {
      std::lock_guard lock(positionMutex_);
      s = sample_;
    }
    if (s.nanos < 0) return -1;
    gint64 pos = s.nanos;
    if (s.rate > 0) {
      const auto since = std::min<std::chrono::steady_clock::duration>(
          std::chrono::steady_clock::now() - s.at, kMovedOnAtMost);
      pos += static_cast<gint64>(static_cast<double>(std::chrono::nanoseconds(since).count()) *
                                 s.rate);
    }
    if (moving) *moving = s.rate > 0;
    return clampToDuration(pos);
  }

  // Where a moving pipeline is now, as the caller is told; -1 when it stands.
  gint64 movingPosition() const {
    if (!built_ || !ready_ || failedAt_ >= 0 || soughtAt_ >= 0 || ended_ || heldPosition_ >= 0 ||
        pausedAt_ >= 0) {
      return -1;
    }
    bool moving = false;
    const gint64 pos = sampledPosition(&moving);
    return moving ? pos : -1;
  }

  const MediaRequest request_;
  SourceWatch watch_{request_.httpHeaders};
  // Read on a streaming thread.
  std::mutex downloadMutex_;
  std::string downloadTemplate_;
  std::mutex listenerMutex_;
  std::weak_ptr<PipelineListener> listener_;
  GstElement* playbin_ = nullptr;
  GstElement* flip_ = nullptr;
  GstBus* bus_ = nullptr;
  std::filesystem::path cachesFolder_;
  std::mutex startMutex_;
  std::condition_variable started_;
  bool starting_ = false;
  std::thread busThread_;
  std::atomic<bool> stopping_{false};
  // Set under `control_` and `commandsMutex_` once the elements are made.
  std::atomic<bool> built_{false};
  std::mutex commandsMutex_;  // never held while calling into GStreamer, but to wake the bus
  std::deque<Command> commands_;
  // Under `commandsMutex_`: the last turn asked, and how many seeks were.
  int askedDirection_ = 0;
  uint64_t seeksAsked_ = 0;
  // Where the caller's last seek goes, until the bus thread makes it; -1 when none waits.
  std::atomic<gint64> soughtAt_{-1};
  // Where the caller paused a moving pipeline; -1 when it plays or a seek moved it.
  std::atomic<gint64> pausedAt_{-1};
  struct PositionSample {
    gint64 nanos = -1;
    double rate = 0;  // 0 when it stands
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex positionMutex_;  // never held while calling into GStreamer
  PositionSample sample_;
  // Bus thread only: the reading the next is compared with, to tell a pipeline that moves.
  struct Reading {
    gint64 nanos = -1;
    bool moved = false;
    std::chrono::steady_clock::time_point at;
  };
  Reading lastReading_;

  // The pipeline's own threads only, never the owner's; never held while the streaming thread
  // waits on `frames_`.
  std::mutex control_;
  std::atomic<bool> stopped_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> ready_{false};
  double desiredRate_ = 0;
  double playbackRate_ = 1;
  std::atomic<gint64> duration_{-1};
  // The duration is the container's or its packets' measure, not a parser's.
  std::atomic<bool> timeDeclared_{false};
  // Bus thread only: the duration proved short and follows the streams.
  bool durationFollows_ = false;
  std::optional<PendingSeek> pendingSeek_;
  std::vector<std::function<void(bool)>> inFlight_;
  std::atomic<bool> ended_{false};
  mutable std::atomic<gint64> lastPosition_{0};
  // Where the last seek went, and how far a seek past the last frame has stepped back.
  gint64 seekNanos_ = -1;
  gint64 stepBackFrom_ = 0;
  int stepsBack_ = 0;
  std::atomic<gint64> heldPosition_{-1};
  std::atomic<gint64> failedAt_{-1};
  std::atomic<bool> videoEnded_{false};
  bool hasVideo_ = false;
  std::atomic<gint64> frameNanos_{GST_SECOND / 30};
  std::atomic<gint64> audioFrameNanos_{0};  // the longest audio frame seen
  // Where the sound's current segment starts in stream time (-1 before any), and how much of it
  // has reached the sink since: a frame a decoder skipped leaves a hole the end does not show.
  std::atomic<gint64> audioFrom_{-1};
  // MPEG transport and program streams carry their clock's time, which starts anywhere: the
  // media's time starts at the first the sinks were given, and positions, seeks and frames are
  // moved by it.
  std::atomic<bool> clockTimed_{false};
  std::atomic<gint64> firstNanos_{-1};
  std::atomic<gint64> startNanos_{0};
  std::atomic<gint64> audioPlayed_{0};
  // The furthest stream time the streams have delivered to the sinks since the last seek (or
  // the seek's target): a file that ends short of its duration ends here, not there.
  std::atomic<gint64> reachedNanos_{0};
  int direction_ = 0;  // the flip's video-direction, set on the bus thread
  bool reprerollWhenReady_ = false;

  // Set by `start`: what the watchdog measures the bus thread's turns against.
  std::chrono::milliseconds openBound_{0};
  std::chrono::milliseconds answerGrace_{0};
  std::chrono::steady_clock::time_point openDeadline_;
  std::function<void(GstElement*)> builtHook_;
  // When the bus thread last came round.
  std::atomic<std::chrono::steady_clock::rep> beat_{0};
  // Orders the reports: neither "ready" nor the end follows a failure another thread reported.
  std::mutex reporting_;
  // "Ready" or a failure was reported.
  std::atomic<bool> answered_{false};

  // Bus thread only: what the pipeline last received and where it stood, and since when.
  uint64_t stallBytes_ = 0;
  gint64 stallPosition_ = -1;
  std::chrono::steady_clock::time_point stallSince_;

  // Bus thread only: what was last reported of the loading.
  bool likelyToKeepUp_ = true;
  std::vector<CMTimeRange> loaded_;
  std::chrono::steady_clock::time_point nextRangePoll_;

  std::mutex frames_;
  std::deque<VideoFrame> queue_;
  VideoFrame last_;
  std::vector<VideoFrame> retired_;  // shown no more, freed by the teardown
  uint64_t serial_ = 0;
  // Turns the caller asked for.
  uint64_t turnsAsked_ = 0;
  // The caller's last seek on a ready pipeline, and the last the bus thread took.
  uint64_t seekAsked_ = 0;
  uint64_t seekTaken_ = 0;
  // The last turn the bus thread gave the flip, and the one it had when the frame now on its
  // way to the sink entered it.
  std::atomic<uint64_t> turnsApplied_{0};
  std::atomic<uint64_t> flipEntryTurn_{0};
};

// One thread for every pipeline, started with the first; never destroyed, like the teardowns.
// It holds them weakly: a pipeline it keeps alive for a moment is one whose teardown is done.
class AnswerWatch {
 public:
  static AnswerWatch& shared() {
    static auto* w = new AnswerWatch;
    return *w;
  }
  void watch(std::weak_ptr<GstPlayerPipeline> pipeline) {
    {
      std::lock_guard lock(mutex_);
      watched_.push_back(std::move(pipeline));
    }
    wake_.notify_one();
  }

 private:
  AnswerWatch() {
    Launcher::launch([this] {
      for (;;) {
        std::vector<std::weak_ptr<GstPlayerPipeline>> watched;
        {
          std::unique_lock lock(mutex_);
          wake_.wait(lock, [this] { return !watched_.empty(); });
          std::erase_if(watched_, [](const auto& w) { return w.expired(); });
          watched = watched_;
        }
        const auto now = std::chrono::steady_clock::now();
        for (const auto& w : watched) {
          if (auto p = w.lock()) p->checkAnswering(now);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
    });
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<std::weak_ptr<GstPlayerPipeline>> watched_;
};

void watchAnswers(std::weak_ptr<GstPlayerPipeline> pipeline) {
  AnswerWatch::shared().watch(std::move(pipeline));
}

// Pipelines being torn down, each on a thread of its own; process-wide, as a pipeline may
// outlive the backend that made it. Never destroyed: a teardown left behind at exit must not
// find it gone.
struct Teardowns {
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};
Teardowns& teardowns() {
  static auto* t = new Teardowns;
  return *t;
}

void tearDownLater(std::shared_ptr<GstPlayerPipeline> pipeline) {
  Teardowns& t = teardowns();
  {
    std::lock_guard lock(t.mutex);
    ++t.running;
  }
  Launcher::launch([pipeline = std::move(pipeline)]() mutable {
    pipeline->teardown();
    // Usually the last reference: the elements are freed here too.
    pipeline.reset();
    Teardowns& t = teardowns();
    std::lock_guard lock(t.mutex);
    --t.running;
    t.idle.notify_all();
  });
}

// What an item holds: its stop is quick, and the pipeline goes to a thread of its own to be
// torn down, so a damaged file's slow teardown never holds up the caller.
class PipelineHandle : public Pipeline {
 public:
  explicit PipelineHandle(std::shared_ptr<GstPlayerPipeline> pipeline)
      : pipeline_(std::move(pipeline)) {}
  ~PipelineHandle() override { stop(); }

  void setRate(double rate) override {
    if (auto p = pipeline()) p->setRate(rate);
  }
  void seek(CMTime target, CMTime before, CMTime after, std::function<void(bool)> done) override {
    if (auto p = pipeline()) return p->seek(target, before, after, std::move(done));
    if (done) done(false);
  }
  CMTime currentTime() const override {
    auto p = pipeline();
    return p ? p->currentTime() : kCMTimeZero;
  }
  void setVolume(float volume) override {
    if (auto p = pipeline()) p->setVolume(volume);
  }
  void setPreferredPeakBitRate(double bps) override {
    if (auto p = pipeline()) p->setPreferredPeakBitRate(bps);
  }
  void selectAudioOption(size_t index) override {
    if (auto p = pipeline()) p->selectAudioOption(index);
  }
  void setVideoTransform(const CGAffineTransform& transform) override {
    if (auto p = pipeline()) p->setVideoTransform(transform);
  }
  VideoFrame frameAt(CMTime itemTime) override {
    auto p = pipeline();
    return p ? p->frameAt(itemTime) : VideoFrame{};
  }
  void stop() override {
    std::shared_ptr<GstPlayerPipeline> p;
    {
      std::lock_guard lock(mutex_);
      p = std::move(pipeline_);
    }
    if (!p) return;
    p->stop();
    tearDownLater(std::move(p));
  }

 private:
  std::shared_ptr<GstPlayerPipeline> pipeline() const {
    std::lock_guard lock(mutex_);
    return pipeline_;
  }
  mutable std::mutex mutex_;
  std::shared_ptr<GstPlayerPipeline> pipeline_;
};

// How long the backend's end waits for loads and teardowns: one that a damaged file keeps
// stuck inside GStreamer is left behind rather than keeping the process from exiting.
constexpr auto kEndBound = std::chrono::seconds(3);

class GstBackend : public MediaBackend {
 public:
  ~GstBackend() override {
    const auto until = std::chrono::steady_clock::now() + kEndBound;
    bool left = false;
    {
      std::unique_lock lock(loads_->mutex);
      for (const auto& load : loads_->running) load->cancel();
      left = !loads_->idle.wait_until(lock, until, [this] { return loads_->running.empty(); });
    }
    Teardowns& t = teardowns();
    std::unique_lock lock(t.mutex);
    left |= !t.idle.wait_until(lock, until, [&t] { return t.running == 0; });
    if (left) logger().write(log::Type::Info, "A media load or teardown did not end; left behind");
  }

  LoadCancel loadInfo(const MediaRequest& request,
                      std::function<void(Result<MediaInfo>)> done) override {
    auto load = std::make_shared<DiscoveryLoad>(request);
    {
      std::lock_guard lock(loads_->mutex);
      loads_->running.push_back(load);
    }
    Launcher::launch([loads = loads_, load, done = std::move(done)] {
      std::optional<Result<MediaInfo>> info = load->run();
      if (info) done(std::move(*info));
      std::lock_guard lock(loads->mutex);
      std::erase(loads->running, load);
      loads->idle.notify_all();
    });
    std::weak_ptr<DiscoveryLoad> weak = load;
    return [weak] {
      if (auto l = weak.lock()) l->cancel();
    };
  }

  std::shared_ptr<Pipeline> makePipeline(const MediaRequest& request,
                                         std::weak_ptr<PipelineListener> listener) override {
    if (!initGst()) {
      if (auto l = listener.lock()) {
        l->pipelineFailed(
            Error(kMediaErrorDomain, kMediaErrorNoBackend, "GStreamer is not available"));
      }
      return nullptr;
    }
    auto p = std::make_shared<GstPlayerPipeline>(request, std::move(listener));
    p->start();
    return std::make_shared<PipelineHandle>(std::move(p));
  }

 private:
  std::shared_ptr<DiscoveryLoads> loads_ = std::make_shared<DiscoveryLoads>();
};

// "KEY=value,KEY="quoted, value"" into pairs.
std::map<std::string, std::string> attributes(std::string_view s) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key(s.substr(i, eq - i));
    size_t j = eq + 1;
    std::string value;
    if (j < s.size() && s[j] == '"') {
      size_t close = s.find('"', j + 1);
      if (close == std::string_view::npos) close = s.size();
      value = std::string(s.substr(j + 1, close - j - 1));
      j = close + 1;
    } else {
      size_t comma = s.find(',', j);
      if (comma == std::string_view::npos) comma = s.size();
      value = std::string(s.substr(j, comma - j));
      j = comma;
    }
    out[key] = value;
    i = (j < s.size() && s[j] == ',') ? j + 1 : j;
  }
  return out;
}

}  // namespace

bool gstAvailable() { return initGst(); }

bool gstHasElements(const std::vector<std::string>& names) {
  if (!initGst()) return false;
  for (const auto& n : names) {
    GstElementFactory* f = gst_element_factory_find(n.c_str());
    if (!f) return false;
    gst_object_unref(f);
  }
  return true;
}

std::shared_ptr<MediaBackend> makeGstBackend() { return std::make_shared<GstBackend>(); }

void setGstPipelineTestHooks(GstPipelineTestHooks hooks) {
  std::lock_guard lock(testHooksMutex());
  testHooks() = std::move(hooks);
}

std::vector<AVAssetVariant> parseMasterPlaylist(std::string_view text) {
  std::vector<AVAssetVariant> out;
  size_t pos = 0;
  constexpr std::string_view kTag = "#EXT-X-STREAM-INF:";
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = end + 1;
    if (line.substr(0, kTag.size()) != kTag) continue;
    auto a = attributes(line.substr(kTag.size()));
    AVAssetVariant v;
    const std::string peak = a.count("BANDWIDTH") ? a["BANDWIDTH"] : a["AVERAGE-BANDWIDTH"];
    v.peakBitRate = std::strtod(peak.c_str(), nullptr);
    if (a.count("RESOLUTION")) {
      AVAssetVariantVideoAttributes attrs;
      const std::string& r = a["RESOLUTION"];
      size_t x = r.find_first_of("xX");
      if (x != std::string::npos) {
        attrs.presentationSize = {std::strtod(r.substr(0, x).c_str(), nullptr),
                                  std::strtod(r.substr(x + 1).c_str(), nullptr)};
      }
      if (a.count("FRAME-RATE"))
        attrs.nominalFrameRate = std::strtod(a["FRAME-RATE"].c_str(), nullptr);
      std::string_view codecs = a["CODECS"];
      while (!codecs.empty()) {
        size_t comma = codecs.find(',');
        std::string_view codec = codecs.substr(0, comma);
        while (!codec.empty() && codec.front() == ' ') codec.remove_prefix(1);
        if (codec.size() >= 4) {
          const std::string_view fourcc = codec.substr(0, 4);
          static constexpr std::string_view kVideo[] = {"avc1", "avc3", "hvc1", "hev1",
                                                        "vp09", "av01", "mp4v"};
          if (std::find(std::begin(kVideo), std::end(kVideo), fourcc) != std::end(kVideo)) {
            attrs.codecTypes.push_back(
                static_cast<uint32_t>(fourcc[0]) << 24 | static_cast<uint32_t>(fourcc[1]) << 16 |
                static_cast<uint32_t>(fourcc[2]) << 8 | static_cast<uint32_t>(fourcc[3]));
          }
        }
        if (comma == std::string_view::npos) break;
        codecs.remove_prefix(comma + 1);
      }
      v.videoAttributes = attrs;
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace platform::media
