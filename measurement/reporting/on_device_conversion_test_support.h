// Fake outside on-device conversion components for tests, registered in the test's runtime: a
// private-set-membership client whose query goes to a given address, an aggregate group client
// that asks a loopback route, and a conversion service with scripted answers.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "measurement/reporting/on_device_conversion.h"
#include "platform/env/env.h"
#include "platform/runtime/runtime.h"
#include "utilities/network.h"

namespace apmtest {

using platform::runtime::Arg;
using platform::runtime::Args;
using platform::runtime::Object;

inline platform::Bytes bytesOfText(const std::string& text) {
  return platform::Bytes(text.begin(), text.end());
}

// Hashes an input as "<type>:<input>" (bytes kept as they are) and asks `url` (which carries a
// query already) with the retry count appended; the reply body is the matched value.
struct FakePSMClient {
  std::string className = APMPSMClientClassName;
  std::string url;
  bool answersPhone = true;
  // With phone support, the two-argument phone initialiser too.
  bool answersTwoArgumentPhone = true;
  bool answersHashed = true;
  // Only the two-argument e-mail and phone initialisers.
  bool withoutPrefixInitializers = false;
  std::optional<std::string> debugKey;
  // A client that builds no query: an empty payload, or no answer for the address.
  bool emptyPayload = false;
  bool answersURL = true;
  // A client whose hashed input is empty, or whose cached-input initialiser makes no object.
  bool emptyHash = false;
  bool cachedInputAnswersObject = true;
  // No initialiser makes an object.
  bool answersObject = true;
  // What the engine made clients with: initialiser, input, prefix length.
  struct Made {
    std::string initializer;
    std::string input;
    int64_t prefix = -1;
  };
  std::vector<Made> made;

  static std::string text(const Arg& arg) {
    const auto& v = arg.value();
    if (const auto* s = v.stringIf()) return *s;
    if (const auto* b = v.bytesIf()) return std::string(b->begin(), b->end());
    return {};
  }

  platform::runtime::ClassPtr install() {
    auto& runtime = *platform::Env::current().runtime;
    runtime.removeClass(className);
    auto cls = runtime.defineClass(className);
    auto init = [this](std::string selector, int64_t type, bool hasPrefix) {
      return [this, selector, type, hasPrefix](Object& self, const Args& args) -> Arg {
        Made m{selector, text(args.at(0)), hasPrefix ? args.back().value().asInt(-1) : -1};
        made.push_back(m);
        int64_t inputType = type;
        platform::Bytes hashed;
        if (selector == kAPMPSMHashedInitializer) {
          inputType = args.at(1).value().asInt(0);
          if (const auto* b = args.at(0).value().bytesIf()) hashed = *b;
        } else if (!emptyHash) {
          hashed = bytesOfText(std::to_string(type) + ":" + m.input);
        }
        if (!answersObject || (selector == kAPMPSMHashedInitializer && !cachedInputAnswersObject))
          return Arg();
        self.setProperty("hashedInput", Arg(platform::Value(hashed)));
        self.setProperty("inputType", Arg(platform::Value(inputType)));
        return Arg(self.shared_from_this());
      };
    };
    // As the outside clients do, the prefix forms come beside the two-argument ones.
    cls->addMethod("initWithEmailAddress:appID:", init("initWithEmailAddress:appID:", 1, false));
    if (answersPhone && answersTwoArgumentPhone)
      cls->addMethod("initWithPhoneNumber:appID:", init("initWithPhoneNumber:appID:", 2, false));
    if (!withoutPrefixInitializers) {
      cls->addMethod("initWithEmailAddress:appID:prefixBitLength:",
                     init("initWithEmailAddress:appID:prefixBitLength:", 1, true));
      if (answersPhone)
        cls->addMethod("initWithPhoneNumber:appID:prefixBitLength:",
                       init("initWithPhoneNumber:appID:prefixBitLength:", 2, true));
    }
    if (answersHashed) {
      cls->addMethod("initWithHashedEmailAddress:appID:prefixBitLength:",
                     init("initWithHashedEmailAddress:appID:prefixBitLength:", 3, true));
      cls->addMethod("initWithHashedPhoneNumber:appID:prefixBitLength:",
                     init("initWithHashedPhoneNumber:appID:prefixBitLength:", 4, true));
      cls->addMethod(kAPMPSMHashedInitializer, init(kAPMPSMHashedInitializer, 0, true));
    }
    cls->addMethod("hashedInput",
                   [](Object& self, const Args&) { return self.property("hashedInput"); });
    cls->addMethod("inputType",
                   [](Object& self, const Args&) { return self.property("inputType"); });
    cls->addMethod("payloadWithPSMRequest", [this](Object& self, const Args&) {
      if (emptyPayload) return Arg(platform::Value(platform::Bytes()));
      platform::Bytes body = bytesOfText("query=");
      const Arg hashed = self.property("hashedInput");
      if (const auto* b = hashed.value().bytesIf()) body.insert(body.end(), b->begin(), b->end());
      return Arg(platform::Value(body));
    });
    if (answersURL) {
      cls->addMethod("PSMRequestURLWithRetryCount:", [this](Object&, const Args& args) {
        return Arg(url + "&retry=" + std::to_string(args.at(0).value().asInt(0)));
      });
    }
    cls->addMethod("parsedPSMValueFromResponse:",
                   [](Object&, const Args& args) { return Arg(text(args.at(0))); });
    if (debugKey) {
      cls->addMethod("debugKey", [this](Object&, const Args&) { return Arg(*debugKey); });
    }
    return cls;
  }
};

// Answers each group query with the body of a GET to `url` sent through the engine's network
// client; the completion runs on the network's global queue, not the worker queue.
struct FakePSMGroupClient {
  std::string url;
  std::vector<int64_t> prefixes;
  int asked = 0;
  // A client that cannot ask: no cached-input initialiser, one answering no object, or no fetch.
  bool answersInitializer = true;
  bool initializerAnswersObject = true;
  bool answersFetch = true;

  platform::runtime::ClassPtr install() {
    auto& runtime = *platform::Env::current().runtime;
    runtime.removeClass(APMPSMGroupClientClassName);
    auto cls = runtime.defineClass(APMPSMGroupClientClassName);
    if (answersInitializer) {
      cls->addMethod(kAPMPSMHashedInitializer, [this](Object& self, const Args& args) {
        prefixes.push_back(args.at(3).value().asInt(-1));
        return initializerAnswersObject ? Arg(self.shared_from_this()) : Arg();
      });
    }
    if (!answersFetch) return cls;
    cls->addMethod("fetchGroupIDWithNetwork:completion:", [this](Object&, const Args& args) {
      ++asked;
      auto network = *args.at(0).as<std::shared_ptr<DVUNetwork>>();
      auto completion = *args.at(1).as<ODCValueCompletion>();
      network->getURL(url, {}, platform::Env::current().queues->global(), false,
                      [completion](const std::optional<platform::net::Response>& response,
                                   const std::optional<platform::Bytes>& data,
                                   const std::optional<platform::Error>& error) {
                        if (error || !response || response->statusCode != 200) {
                          completion(std::nullopt, error.value_or(platform::Error(
                                                       "ODC", 2, "group query failed")));
                          return;
                        }
                        const platform::Bytes body = data.value_or(platform::Bytes());
                        completion(std::string(body.begin(), body.end()), std::nullopt);
                      });
      return Arg();
    });
    return cls;
  }
};

// The conversion service: every fetch answers at once with the scripted value or error.
struct FakeConversionService {
  int64_t version = 10001;
  std::string versionText = "1.1.0";
  bool conforms = true;
  std::set<std::string> missing;  // selectors it does not answer, "sharedInstance" included
  struct Answer {
    std::optional<std::string> value;
    std::optional<platform::Error> error;
  };
  Answer installation, session, group, matchingID;
  std::optional<std::string> installationID;
  int64_t sbt = 0;
  std::optional<platform::Error> sbtError;
  std::vector<std::string> calls;
  std::optional<platform::Value> firstLaunchTime;
  std::optional<int64_t> aggregateInteraction;
  platform::runtime::ObjectPtr instance;

  void install() {
    auto& runtime = *platform::Env::current().runtime;
    runtime.removeClass(APMConversionServiceClassName);
    auto cls = runtime.defineClass(APMConversionServiceClassName);
    if (conforms) cls->addProtocol(APMConversionServiceProtocolName);
    auto add = [&](const std::string& selector, platform::runtime::Imp imp) {
      if (missing.count(selector)) return;
      cls->addMethod(selector, [this, selector, imp](Object& self, const Args& args) {
        calls.push_back(selector);
        return imp(self, args);
      });
    };
    add("resetAndWipeData", [](Object&, const Args&) { return Arg(); });
    add("setFirstLaunchTime:", [this](Object&, const Args& args) {
      firstLaunchTime = args.at(0).value();
      return Arg();
    });
    add("fetchAggregateConversionInfoForInteraction:completion:",
        [this](Object&, const Args& args) {
          aggregateInteraction = args.at(0).value().asInt();
          return Arg();
        });
    add("fetchMeasurementInfoForInteraction:completion:", [this](Object&, const Args& args) {
      const Answer& a = args.at(0).value().asInt() == 0 ? installation : session;
      (*args.at(1).as<ODCValueCompletion>())(a.value, a.error);
      return Arg();
    });
    add("fetchODFAppInstallationIDWithCompletion:", [this](Object&, const Args& args) {
      (*args.at(0).as<ODCInstallationIDCompletion>())(installationID);
      return Arg();
    });
    add("fetchODFMatchingIDWithCompletion:", [this](Object&, const Args& args) {
      (*args.at(0).as<ODCValueCompletion>())(matchingID.value, matchingID.error);
      return Arg();
    });
    add("fetchGroupInfoWithCompletion:", [this](Object&, const Args& args) {
      (*args.at(0).as<ODCValueCompletion>())(group.value, group.error);
      return Arg();
    });
    add("fetchSBTWithCompletion:", [this](Object&, const Args& args) {
      (*args.at(0).as<ODCSBTCompletion>())(sbt, sbtError);
      return Arg();
    });
    add("versionString", [this](Object&, const Args&) { return Arg(versionText); });
    add("versionNumber", [this](Object&, const Args&) { return Arg(platform::Value(version)); });
    // The fake keeps the instance: a class holding its own instance would never be freed.
    instance = cls->make();
    if (!missing.count("sharedInstance"))
      cls->addClassMethod("sharedInstance",
                          [this](platform::runtime::Class&, const Args&) { return Arg(instance); });
  }
};

}  // namespace apmtest
