// Encoding and decoding a batch of 500 events through the message layer, against nanopb's
// own pb_encode/pb_decode of the same content held in plain structures.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "batch.pb.h"
#include "measurement/messages/messages.h"

namespace {

constexpr int kEvents = 500;

// In the sample content exactly one of the three values is set. Both encoders write only those
// present, so an empty optional leaves no bytes.
struct Param {
  std::string name;
  std::optional<std::string> text;
  std::optional<int64_t> integer;
  std::optional<double> real;
};
struct Event {
  std::string name;
  int64_t timestamp = 0;
  std::vector<Param> params;
};
// The nanopb callbacks keep pointers into these structures instead of copying them, so a bundle
// must stay alive and unchanged while it is encoded.
struct Bundle {
  int32_t protocolVersion = 1;
  std::string appId;
  std::vector<Event> events;
};
struct Batch {
  std::vector<Bundle> bundles;
};

// Fixed content, the same on every run: one bundle with 500 events of four parameters each, 2,000
// in all. Event names repeat after 17, so event 20 is "event_3", while timestamps and "value"
// differ for each event ("value" runs from 42 to 541).
Batch sampleContent() {
  Bundle bundle;
  bundle.appId = "com.example.app";
  for (int i = 0; i < kEvents; ++i) {
    Event event;
    event.name = "event_" + std::to_string(i % 17);
    event.timestamp = 1700000000000 + i;
    event.params.push_back({"_o", std::string("auto"), std::nullopt, std::nullopt});
    event.params.push_back({"value", std::nullopt, 42 + i, std::nullopt});
    event.params.push_back({"price", std::nullopt, std::nullopt, 9.99});
    event.params.push_back(
        {"item_name", std::string("a fairly ordinary item"), std::nullopt, std::nullopt});
    bundle.events.push_back(std::move(event));
  }
  return Batch{{std::move(bundle)}};
}

// The same content as message objects.
std::shared_ptr<APMPBMeasurementBatch> layerBatch(const Batch& content) {
  // Built from the inside out: parameters go into an event, events into a bundle, bundles into the
  // batch. The numbers passed to the setters choose the field; main compares the result with
  // nanopb's bytes, so a wrong one that changes the output stops the program before anything is
  // timed.
  std::vector<std::shared_ptr<APMPBMeasurementBundle>> bundles;
  for (const Bundle& b : content.bundles) {
    std::vector<std::shared_ptr<APMPBEvent>> events;
    for (const Event& e : b.events) {
      std::vector<std::shared_ptr<APMPBEventParam>> params;
      for (const Param& p : e.params) {
        auto param = APMPBEventParam::initWithMessageInfo(nullptr);
        NANOSetString(param.get(), 0, p.name);
        // Setting only the values that are present matches the unset callback and the has_ flags
        // in encodeParams.
        if (p.text) NANOSetString(param.get(), 1, *p.text);
        if (p.integer) NANOSetInt64(param.get(), 2, *p.integer);
        if (p.real) NANOSetDouble(param.get(), 4, *p.real);
        params.push_back(std::move(param));
      }
      auto event = APMPBEvent::initWithMessageInfo(nullptr);
      NANOSetArray(event.get(), 0, params);
      NANOSetString(event.get(), 1, e.name);
      NANOSetInt64(event.get(), 2, e.timestamp);
      events.push_back(std::move(event));
    }
    auto bundle = APMPBMeasurementBundle::initWithMessageInfo(nullptr);
    NANOSetInt32(bundle.get(), 0, b.protocolVersion);
    NANOSetArray(bundle.get(), 1, events);
    NANOSetString(bundle.get(), 14, b.appId);
    bundles.push_back(std::move(bundle));
  }
  auto batch = APMPBMeasurementBatch::initWithMessageInfo(nullptr);
  NANOSetArray(batch.get(), 0, bundles);
  return batch;
}

// Bare nanopb: callbacks over the plain structures.
bool encodeText(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  // A nanopb encode callback writes its own tag, then the length and the bytes. It runs more than
  // once for the same text, as sizes are computed before the data is written, so it must give the
  // same output each time and change nothing.
  auto* text = static_cast<const std::string*>(*arg);
  return pb_encode_tag_for_field(stream, field) &&
         pb_encode_string(stream, reinterpret_cast<const pb_byte_t*>(text->data()), text->size());
}

// Stores the address of `text`, not a copy, so the string must outlive the encoding. The
// const_cast is only there because `arg` is a plain void pointer; encodeText just reads through
// it.
void setText(pb_callback_t& callback, const std::string& text) {
  callback.funcs.encode = encodeText;
  callback.arg = const_cast<std::string*>(&text);
}

// For a repeated field nanopb calls the callback once per pass, and the callback writes all
// elements itself, each with its own tag. An empty vector writes nothing and still succeeds.
bool encodeParams(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const Param& p : *static_cast<const std::vector<Param>*>(*arg)) {
    dezazizeduruvi_EventParam s = dezazizeduruvi_EventParam_init_zero;
    setText(s.name, p.name);
    // Without a text the callback stays null from the zero initialiser, and nanopb leaves the
    // field out.
    if (p.text) setText(s.string_value, *p.text);
    // The flag decides whether the field is written; value_or(0) only fills the unused slot. An
    // integer that is present and equal to 0 is therefore still encoded.
    s.has_int_value = p.integer.has_value();
    s.int_value = p.integer.value_or(0);
    s.has_double_value = p.real.has_value();
    s.double_value = p.real.value_or(0);
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, dezazizeduruvi_EventParam_fields, &s)) {
      return false;
    }
  }
  return true;
}

// Each event's struct points at that event's own parameters, which encodeParams walks when nanopb
// reaches the field. A false from any level ends the whole encode.
bool encodeEvents(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const Event& e : *static_cast<const std::vector<Event>*>(*arg)) {
    dezazizeduruvi_Event s = dezazizeduruvi_Event_init_zero;
    s.params.funcs.encode = encodeParams;
    s.params.arg = const_cast<std::vector<Param>*>(&e.params);
    setText(s.name, e.name);
    s.has_timestamp_millis = true;
    s.timestamp_millis = e.timestamp;
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, dezazizeduruvi_Event_fields, &s)) {
      return false;
    }
  }
  return true;
}

// The outermost of the nested callbacks: encoding one bundle runs encodeEvents, which in turn runs
// encodeParams for each event.
bool encodeBundles(pb_ostream_t* stream, const pb_field_t* field, void* const* arg) {
  for (const Bundle& b : *static_cast<const std::vector<Bundle>*>(*arg)) {
    dezazizeduruvi_MeasurementBundle s = dezazizeduruvi_MeasurementBundle_init_zero;
    s.has_protocol_version = true;
    s.protocol_version = b.protocolVersion;
    s.events.funcs.encode = encodeEvents;
    s.events.arg = const_cast<std::vector<Event>*>(&b.events);
    setText(s.app_id, b.appId);
    if (!pb_encode_tag_for_field(stream, field) ||
        !pb_encode_submessage(stream, dezazizeduruvi_MeasurementBundle_fields, &s)) {
      return false;
    }
  }
  return true;
}

bool nanopbEncode(const Batch& batch, std::vector<uint8_t>& out) {
  dezazizeduruvi_MeasurementBatch s = dezazizeduruvi_MeasurementBatch_init_zero;
  s.bundles.funcs.encode = encodeBundles;
  s.bundles.arg = const_cast<std::vector<Bundle>*>(&batch.bundles);
  size_t size = 0;
  // A first pass only counts bytes, so the buffer is allocated once at its exact size and the
  // second pass cannot outgrow it.
  if (!pb_get_encoded_size(&size, dezazizeduruvi_MeasurementBatch_fields, &s)) return false;
  out.resize(size);
  pb_ostream_t stream = pb_ostream_from_buffer(out.data(), out.size());
  return pb_encode(&stream, dezazizeduruvi_MeasurementBatch_fields, &s);
}

// nanopb hands the callback a stream limited to this field, so bytes_left is the text's length: 4
// for "auto". The callback must consume all of it.
bool decodeText(pb_istream_t* stream, const pb_field_t*, void** arg) {
  auto* text = static_cast<std::string*>(*arg);
  text->resize(stream->bytes_left);
  return pb_read(stream, reinterpret_cast<pb_byte_t*>(text->data()), text->size());
}

bool decodeOptionalText(pb_istream_t* stream, const pb_field_t* field, void** arg) {
  auto* text = static_cast<std::optional<std::string>*>(*arg);
  // Creating the string first keeps a text that is present but empty apart from one that is
  // absent.
  text->emplace();
  // decodeText expects a pointer to a pointer to the string, so the address of the string inside
  // the optional needs a variable of its own.
  void* inner = &**text;
  return decodeText(stream, field, &inner);
}

// Unlike encoding, decoding calls this once per element. The element is decoded into a local and
// appended only when complete, so a failure adds nothing to the vector.
bool decodeParams(pb_istream_t* stream, const pb_field_t*, void** arg) {
  Param p;
  dezazizeduruvi_EventParam s = dezazizeduruvi_EventParam_init_zero;
  s.name.funcs.decode = decodeText;
  s.name.arg = &p.name;
  s.string_value.funcs.decode = decodeOptionalText;
  s.string_value.arg = &p.text;
  if (!pb_decode(stream, dezazizeduruvi_EventParam_fields, &s)) return false;
  // The has_ flags keep an absent number apart from a stored 0.
  if (s.has_int_value) p.integer = s.int_value;
  if (s.has_double_value) p.real = s.double_value;
  static_cast<std::vector<Param>*>(*arg)->push_back(std::move(p));
  return true;
}

// The same pattern one level up: decodeParams fills the local event's vector during pb_decode, so
// the event may be moved away only after that call returns.
bool decodeEvents(pb_istream_t* stream, const pb_field_t*, void** arg) {
  Event e;
  dezazizeduruvi_Event s = dezazizeduruvi_Event_init_zero;
  s.params.funcs.decode = decodeParams;
  s.params.arg = &e.params;
  s.name.funcs.decode = decodeText;
  s.name.arg = &e.name;
  if (!pb_decode(stream, dezazizeduruvi_Event_fields, &s)) return false;
  e.timestamp = s.timestamp_millis;
  static_cast<std::vector<Event>*>(*arg)->push_back(std::move(e));
  return true;
}

// Runs once per bundle and appends in wire order, so the decoded batch keeps the order of the
// encoded one.
bool decodeBundles(pb_istream_t* stream, const pb_field_t*, void** arg) {
  Bundle b;
  dezazizeduruvi_MeasurementBundle s = dezazizeduruvi_MeasurementBundle_init_zero;
  s.events.funcs.decode = decodeEvents;
  s.events.arg = &b.events;
  s.app_id.funcs.decode = decodeText;
  s.app_id.arg = &b.appId;
  if (!pb_decode(stream, dezazizeduruvi_MeasurementBundle_fields, &s)) return false;
  b.protocolVersion = s.protocol_version;
  static_cast<std::vector<Bundle>*>(*arg)->push_back(std::move(b));
  return true;
}

// Bundles are appended to `batch`, so callers pass an empty one. On failure it keeps the bundles
// that were completed before the error.
bool nanopbDecode(const std::vector<uint8_t>& bytes, Batch& batch) {
  dezazizeduruvi_MeasurementBatch s = dezazizeduruvi_MeasurementBatch_init_zero;
  s.bundles.funcs.decode = decodeBundles;
  s.bundles.arg = &batch.bundles;
  pb_istream_t stream = pb_istream_from_buffer(bytes.data(), bytes.size());
  return pb_decode(&stream, dezazizeduruvi_MeasurementBatch_fields, &s);
}

// Built on first use and then shared. main's comparison makes that first call, so building the
// content is not part of any timing.
const Batch& content() {
  static const Batch batch = sampleContent();
  return batch;
}

void BM_LayerEncodeDecode(benchmark::State& state) {
  // The message objects are built once outside the loop; only encoding and decoding are timed.
  auto batch = layerBatch(content());
  for (auto _ : state) {
    auto bytes = batch->protoBuffer();
    auto decoded = APMPBMeasurementBatch::initWithBuffer(*bytes);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_LayerEncodeDecode);

void BM_NanopbEncodeDecode(benchmark::State& state) {
  for (auto _ : state) {
    // The buffer and the decoded batch are new in every iteration, so their allocation and release
    // count towards nanopb's time too.
    std::vector<uint8_t> bytes;
    nanopbEncode(content(), bytes);
    Batch decoded;
    nanopbDecode(bytes, decoded);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_NanopbEncodeDecode);

void BM_LayerEncode(benchmark::State& state) {
  auto batch = layerBatch(content());
  for (auto _ : state) benchmark::DoNotOptimize(batch->protoBuffer());
}
BENCHMARK(BM_LayerEncode);

void BM_NanopbEncode(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<uint8_t> bytes;
    nanopbEncode(content(), bytes);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_NanopbEncode);

void BM_LayerDecode(benchmark::State& state) {
  // Encoded once before the loop, so only decoding is timed.
  auto bytes = *layerBatch(content())->protoBuffer();
  for (auto _ : state) benchmark::DoNotOptimize(APMPBMeasurementBatch::initWithBuffer(bytes));
}
BENCHMARK(BM_LayerDecode);

void BM_NanopbDecode(benchmark::State& state) {
  std::vector<uint8_t> bytes;
  nanopbEncode(content(), bytes);
  for (auto _ : state) {
    Batch decoded;
    nanopbDecode(bytes, decoded);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_NanopbDecode);

// Keeps each run's time per iteration so that main can print the layer's overhead.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Runs are keyed by function name alone. With repetitions, each one overwrites the last, and the
  // mean, reported after them, has the final word; other aggregates such as the median are
  // ignored.
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      bool mean = run.run_type == Run::RT_Aggregate && run.aggregate_name == "mean";
      if (run.run_type == Run::RT_Iteration || mean) {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void printRatios() const {
    for (const char* what : {"EncodeDecode", "Encode", "Decode"}) {
      auto layer = times_.find(std::string("BM_Layer") + what);
      auto bare = times_.find(std::string("BM_Nanopb") + what);
      // Skips a pair when a filter left one side out, and avoids dividing by zero.
      if (layer == times_.end() || bare == times_.end() || bare->second <= 0) continue;
      std::printf("%-13s layer / bare nanopb = %.2fx (target <= 1.5x for encode+decode)\n", what,
                  layer->second / bare->second);
    }
  }

 private:
  // Time per iteration in the benchmark's unit. Both sides use the default unit, so it cancels out
  // in the ratio.
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Both sides must produce the same bytes for the comparison to mean anything.
  std::vector<uint8_t> bare;
  nanopbEncode(content(), bare);
  if (*layerBatch(content())->protoBuffer() != bare) {
    std::fprintf(stderr, "layer and nanopb encodings differ\n");
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.printRatios();
  benchmark::Shutdown();
  return 0;
}
