// The modules the host gives scripts: logging, and the building blocks of the configuration's
// "internal.remoteConfig" (a key-value store) and "internal.appMetadata" (an object provider).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "measurement/script/native_functions.h"
#include "platform/foundation/value.h"

inline constexpr const char16_t* APMPEModuleLogger = u"internal.logger";
inline constexpr const char16_t* APMPEModuleRemoteConfig = u"internal.remoteConfig";
inline constexpr const char16_t* APMPEModuleAppMetadata = u"internal.appMetadata";
inline constexpr int64_t APMPixieLoggerMessageCode = 24005;
// Each line a program logs goes to the console and may rewrite the monitor's stored sample, whose
// key holds the message: a line is cut to this many code units (the message and each context),
// and past this many lines a run (an event, a program's loading) logs no more.
inline constexpr size_t APMPMaxLogTextLength = 256;
inline constexpr uint32_t APMPMaxLogLinesPerRun = 16;
inline constexpr int64_t APMPLogLinesDroppedMessageCode = 24008;

// The sink of script logging: the engine's monitor, at the mapped level.
class APMPixieLogger {
 public:
  // Script level to monitor level.
  static int64_t monitorLevel(int64_t level, bool silent, bool monitored);
  void logWithLevel(int64_t level, const std::string& message,
                    const std::vector<std::string>& context, bool silent, bool monitored) const;
  // Once a run, when it passes its lines: a console line that keeps nothing.
  void logLinesDropped() const;
};

class APMPFunctionLog final : public APMPNativeFunctionValue {
 public:
  APMPFunctionLog(bool silent, bool monitored, std::shared_ptr<APMPixieLogger> logger);
  script::ValuePtr invokeWithArguments(script::Arguments arguments, const script::ScopePtr& scope,
                                       script::ErrorSlot& error) override;

 private:
  bool silent_;
  bool monitored_;
  std::shared_ptr<APMPixieLogger> logger_;
};

// Invoked themselves these do nothing and answer undefined; their "log" property logs.
class APMPFunctionLogSilent final : public APMPNativeFunctionValue {
 public:
  explicit APMPFunctionLogSilent(const std::shared_ptr<APMPixieLogger>& logger);
  script::ValuePtr invokeWithArguments(script::Arguments, const script::ScopePtr&,
                                       script::ErrorSlot&) override {
    return script::undefinedValue();
  }
};

class APMPFunctionLogUnmonitored final : public APMPNativeFunctionValue {
 public:
  explicit APMPFunctionLogUnmonitored(const std::shared_ptr<APMPixieLogger>& logger);
  script::ValuePtr invokeWithArguments(script::Arguments, const script::ScopePtr&,
                                       script::ErrorSlot&) override {
    return script::undefinedValue();
  }
};

class APMPMessageLogger final : public APMPNativeFunctionValue {
 public:
  explicit APMPMessageLogger(const std::shared_ptr<APMPixieLogger>& logger);
  script::ValuePtr invokeWithArguments(script::Arguments, const script::ScopePtr&,
                                       script::ErrorSlot&) override {
    return script::undefinedValue();
  }
};

class APMPKeyValueStoreGetValue final : public APMPNativeFunctionValue {
 public:
  using GetValueBlock = std::function<std::optional<std::string>(const std::string& key)>;
  explicit APMPKeyValueStoreGetValue(GetValueBlock block);
  script::ValuePtr invokeWithArguments(script::Arguments arguments, const script::ScopePtr& scope,
                                       script::ErrorSlot& error) override;

 private:
  GetValueBlock getValueBlock_;
};

// Invoked itself it behaves as a function with an empty body.
class APMPKeyValueStore final : public APMPNativeFunctionValue {
 public:
  APMPKeyValueStore(std::u16string name, APMPKeyValueStoreGetValue::GetValueBlock block);
};

class APMPObjectProvider final : public APMPNativeFunctionValue {
 public:
  using ObjectProviderBlock = std::function<platform::Value()>;
  APMPObjectProvider(std::u16string name, ObjectProviderBlock block);
  script::ValuePtr invokeWithArguments(script::Arguments arguments, const script::ScopePtr& scope,
                                       script::ErrorSlot& error) override;

 private:
  ObjectProviderBlock objectProviderBlock_;
};
