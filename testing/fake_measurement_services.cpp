/*
 * Serves app configurations and experiment replies to clients under test, through responders that
 * the constructors register on a shared FakeServices. A request arrives on a server thread and
 * ends in answer(), which counts it, uses up a scripted reply if one is queued, and otherwise
 * builds the standing answer. Each service has its own mutex, because the test thread changes
 * replies and reads counts while server threads answer.
 */
#include "testing/fake_measurement_services.h"

#include <zlib.h>

namespace testkit {

// Window bits of 31 are zlib's largest window (15) plus 16, which selects a gzip wrapper. The
// output is sized by deflateBound(), so one deflate() call with Z_FINISH can take the whole input,
// and is then cut to the bytes produced.
platform::Bytes gzipBytes(const platform::Bytes& bytes) {
  z_stream stream{};
  deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  platform::Bytes out(deflateBound(&stream, bytes.size()));
  stream.next_in = const_cast<Bytef*>(bytes.data());
  stream.avail_in = static_cast<uInt>(bytes.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

FakeConfigurationService::FakeConfigurationService(FakeServices& services) : services_(services) {
  services.respond("GET", "/config/app/[^/]+",
                   [this](const RecordedRequest& request) { return answer(request); });
}

// stop() joins the server threads while the members still exist; they are destroyed only after
// this body.
FakeConfigurationService::~FakeConfigurationService() { services_.stop(); }

void FakeConfigurationService::setConfiguration(const std::string& appID, platform::Bytes body,
                                                std::string etag, std::string lastModified) {
  std::lock_guard lock(mutex_);
  configurations_[appID] = {std::move(body), std::move(etag), std::move(lastModified)};
}

void FakeConfigurationService::script(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

size_t FakeConfigurationService::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

ScriptedReply FakeConfigurationService::answer(const RecordedRequest& request) {
  std::lock_guard lock(mutex_);
  // Counted before a reply is chosen, so scripted replies, 304 and 404 count too.
  ++count_;
  if (!scripted_.empty()) {
    ScriptedReply reply = std::move(scripted_.front());
    scripted_.pop_front();
    return reply;
  }
  // The route's pattern guarantees the prefix: "/config/app/1:42:macos:ab" leaves "1:42:macos:ab".
  const std::string appID = request.path.substr(std::string("/config/app/").size());
  auto it = configurations_.find(appID);
  if (it == configurations_.end()) return ScriptedReply::text(404, "no configuration");
  const Stored& stored = it->second;
  ScriptedReply reply;
  reply.headers = {{"ETag", stored.etag}, {"Last-Modified", stored.lastModified}};
  auto etag = request.header("If-None-Match");
  auto since = request.header("If-Modified-Since");
  // One matching validator is enough, even if the other differs. The date is compared as text, so
  // a later date does not match.
  if ((etag && *etag == stored.etag) || (since && *since == stored.lastModified)) {
    reply.status = 304;
    return reply;
  }
  reply.status = 200;
  reply.body = stored.body;
  reply.headers.emplace_back("Content-Type", "application/x-protobuf");
  return reply;
}

FakeExperimentsService::FakeExperimentsService(FakeServices& services) : services_(services) {
  services.respond("POST", "/sdk-exp", [this](const RecordedRequest&) { return answer(); });
}

FakeExperimentsService::~FakeExperimentsService() { services_.stop(); }

void FakeExperimentsService::setReply(int status, platform::Bytes response) {
  std::lock_guard lock(mutex_);
  status_ = status;
  response_ = std::move(response);
}

void FakeExperimentsService::script(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  scripted_.push_back(std::move(reply));
}

size_t FakeExperimentsService::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

ScriptedReply FakeExperimentsService::answer() {
  std::lock_guard lock(mutex_);
  ++count_;
  if (!scripted_.empty()) {
    ScriptedReply reply = std::move(scripted_.front());
    scripted_.pop_front();
    return reply;
  }
  ScriptedReply reply;
  reply.status = status_;
  // Gzip of nothing would still be a non-empty stream, so an empty response is left without a
  // body. The reply's own gzip flag stays unset because it would add "Content-Encoding".
  if (!response_.empty()) reply.body = gzipBytes(response_);
  return reply;
}

}  // namespace testkit
