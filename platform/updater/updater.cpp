#include "platform/updater/updater.h"

#include <algorithm>
#include <cctype>

#include "platform/env/env.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/format.h"
#include "platform/foundation/json.h"
#include "platform/log/log.h"
#include "platform/net/http.h"

namespace platform::updater {

namespace {

// Appcasts are small; anything larger is not one.
constexpr size_t kMaxAppcastBytes = 1 << 20;
constexpr double kDefaultCheckInterval = 86400;
constexpr double kMinimumCheckInterval = 3600;

const log::Logger& logger() {
  static const log::Logger l = log::create("com.razivozev.updater", "Updater");
  return l;
}

Error updaterError(int64_t code, std::string text) {
  return Error(kUpdaterErrorDomain, code, std::move(text));
}

// Plain http only to this machine: an appcast decides what the application installs.
bool acceptableURL(const std::string& url) {
  auto parts = net::parseURL(url);
  if (!parts || parts->host.empty()) return false;
  return parts->scheme == "https" || (parts->scheme == "http" && net::isLoopbackHost(parts->host));
}

struct Token {
  bool digits;
  std::string text;
};

std::vector<Token> tokens(std::string_view v) {
  std::vector<Token> out;
  for (size_t i = 0; i < v.size();) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    if (std::isdigit(c) || std::isalpha(c)) {
      bool digits = std::isdigit(c) != 0;
      size_t j = i;
      while (j < v.size() && (digits ? std::isdigit(static_cast<unsigned char>(v[j]))
                                     : std::isalpha(static_cast<unsigned char>(v[j])))) {
        ++j;
      }
      out.push_back({digits, std::string(v.substr(i, j - i))});
      i = j;
    } else {
      ++i;  // separators only split
    }
  }
  return out;
}

int compareNumbers(std::string a, std::string b) {
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
  auto ta = tokens(a);
  auto tb = tokens(b);
  size_t n = std::min(ta.size(), tb.size());
  for (size_t i = 0; i < n; ++i) {
    if (ta[i].digits != tb[i].digits) return ta[i].digits ? 1 : -1;  // 1.0.1 > 1.0b
    int c = ta[i].digits ? compareNumbers(ta[i].text, tb[i].text) : ta[i].text.compare(tb[i].text);
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // Where one ends, zeros add nothing ("1.0" == "1.0.0"); the longer one is later when it goes
  // on with a number above zero and a pre-release when it goes on with letters.
  const auto& rest = ta.size() > tb.size() ? ta : tb;
  int longer = ta.size() > tb.size() ? 1 : -1;
  for (size_t i = n; i < rest.size(); ++i) {
    if (!rest[i].digits) return -longer;
    if (rest[i].text.find_first_not_of('0') != std::string::npos) return longer;
  }
  return 0;
}

Result<std::vector<SUAppcastItem>> parseAppcast(std::string_view text) {
  auto bad = [](const std::string& why) {
    return Failure(
        updaterError(kUpdaterErrorAppcastParse, "The update feed could not be read: " + why));
  };
  auto parsed = json::parse(text);
  if (!parsed) return bad(parsed.error().description);
  const List* items = (*parsed)["items"].listIf();
  if (!items) return bad("no \"items\" list");
  std::vector<SUAppcastItem> out;
  for (const Value& v : *items) {
    auto field = [&](const char* key, std::string& into, bool required) {
      const Value& f = v[key];
      if (f.isNull() && !required) return true;
      if (!f.isString() || (required && f.asString().empty())) return false;
      into = f.asString();
      return true;
    };
    SUAppcastItem item;
    if (!v.isMap() || !field("version", item.versionString, true) ||
        !field("url", item.fileURL, true) ||
        !field("shortVersionString", item.shortVersionString, false) ||
        !field("minimumSystemVersion", item.minimumSystemVersion, false) ||
        !field("title", item.title, false)) {
      return bad(format("item %ld is malformed", static_cast<long>(out.size())));
    }
    if (!acceptableURL(item.fileURL)) {
      return bad(format("item %ld has an unusable address", static_cast<long>(out.size())));
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::optional<SUAppcastItem> bestUpdate(const std::vector<SUAppcastItem>& items,
                                        std::string_view currentVersion,
                                        std::string_view osVersion) {
  const SUAppcastItem* best = nullptr;
  for (const auto& item : items) {
    if (compareVersions(item.versionString, currentVersion) <= 0) continue;
    if (!item.minimumSystemVersion.empty() &&
        compareVersions(osVersion, item.minimumSystemVersion) < 0) {
      continue;
    }
    if (!best || compareVersions(item.versionString, best->versionString) > 0) best = &item;
  }
  return best ? std::optional<SUAppcastItem>(*best) : std::nullopt;
}

// Collects the appcast's body, up to its limit, and hands it back to the updater.
struct SPUUpdater::Fetch : net::TaskDelegate {
  std::weak_ptr<SPUUpdater> updater;
  uint64_t session = 0;
  Bytes body;
  bool tooLarge = false;

  void didReceiveData(net::Task& task, const Bytes& chunk) override {
    if (tooLarge) return;
    if (body.size() + chunk.size() > kMaxAppcastBytes) {
      tooLarge = true;
      task.cancel();
      return;
    }
    body.insert(body.end(), chunk.begin(), chunk.end());
  }

  void didComplete(net::Task&, const std::optional<net::Response>& response,
                   const std::optional<Error>& error) override {
    auto strong = updater.lock();
    if (!strong) return;
    const char* failure = "An error occurred in retrieving update information.";
    if (tooLarge) {
      strong->appcastArrived(session, updaterError(kUpdaterErrorAppcast, failure));
    } else if (error || !response || response->statusCode < 200 || response->statusCode > 299) {
      std::string why =
          error ? error->localizedDescription()
                : format("HTTP status %ld", static_cast<long>(response ? response->statusCode : 0));
      strong->appcastArrived(session,
                             updaterError(kUpdaterErrorAppcast, std::string(failure) + " " + why));
    } else {
      strong->appcastArrived(session, std::string(body.begin(), body.end()));
    }
  }
};

SPUUpdater::SPUUpdater(std::shared_ptr<Bundle> hostBundle,
                       std::weak_ptr<SPUUpdaterDelegate> delegate,
                       std::shared_ptr<SPUStandardUserDriver> userDriver,
                       std::weak_ptr<SPUStandardUserDriverDelegate> userDriverDelegate)
    : bundle_(std::move(hostBundle)),
      delegate_(std::move(delegate)),
      driver_(std::move(userDriver)),
      driverDelegate_(std::move(userDriverDelegate)),
      main_(Env::current().mainQueue()) {}

SPUUpdater::~SPUUpdater() {
  timer_.cancel();
  if (task_) task_->cancel();
}

Status SPUUpdater::startUpdater() {
  if (started_) return {};
  const Value& feed = bundle_ ? bundle_->objectForInfoDictionaryKey(kFeedURLKey) : nullValue();
  if (!feed.isString() || !acceptableURL(feed.asString())) {
    return updaterError(kUpdaterErrorInvalidFeed,
                        "The update feed address is missing or not one this updater may use.");
  }
  feedURL_ = feed.asString();
  started_ = true;
  if (bundle_ && bundle_->objectForInfoDictionaryKey(kEnableAutomaticChecksKey).asBool()) {
    double interval = bundle_->objectForInfoDictionaryKey(kScheduledCheckIntervalKey)
                          .asDouble(kDefaultCheckInterval);
    interval_ = std::max(interval, kMinimumCheckInterval);
    schedule();
  }
  std::weak_ptr<SPUUpdater> weak = weak_from_this();
  if (auto center = Env::current().notifications) {
    terminateObserver_ =
        center->addObserver("NSApplicationWillTerminateNotification", [weak](const Notification&) {
          auto strong = weak.lock();
          // Installing is something this platform never does: worth saying, not a failure.
          if (strong && strong->pending_) {
            logger().write(log::Type::Info,
                           format("Update %s cannot be installed on quit on this platform",
                                  strong->pending_->displayVersionString()));
          }
        });
  }
  return {};
}

bool SPUUpdater::canCheckForUpdates() const { return started_ && feedURL_ && !session_; }

void SPUUpdater::checkForUpdates() {
  if (canCheckForUpdates()) begin(SPUUpdateCheck::Updates);
}

void SPUUpdater::checkForUpdatesInBackground() {
  if (canCheckForUpdates()) begin(SPUUpdateCheck::UpdatesInBackground);
}

void SPUUpdater::schedule() {
  if (!interval_ || !main_) return;
  timer_.cancel();
  std::weak_ptr<SPUUpdater> weak = weak_from_this();
  timer_ = main_->after(*interval_, [weak] {
    auto strong = weak.lock();
    if (!strong) return;
    if (strong->canCheckForUpdates()) {
      strong->checkForUpdatesInBackground();
    } else {
      strong->schedule();  // a cycle is running; its end schedules again too
    }
  });
}

void SPUUpdater::begin(SPUUpdateCheck check) {
  session_ = check;
  uint64_t session = ++sessionNumber_;
  auto fetch = std::make_shared<Fetch>();
  fetch->updater = weak_from_this();
  fetch->session = session;
  net::Request request;
  request.url = *feedURL_;
  request.headers = {{"Accept", "application/json"}};
  request.cachePolicy = net::CachePolicy::ReloadIgnoringLocalCacheData;
  task_ = net::transport()->start(std::move(request), fetch, main_);
  if (!task_) {
    std::weak_ptr<SPUUpdater> weak = weak_from_this();
    main_->async([weak, session] {
      if (auto strong = weak.lock()) {
        strong->appcastArrived(
            session, updaterError(kUpdaterErrorAppcast, "The update feed could not be requested."));
      }
    });
  }
}

void SPUUpdater::appcastArrived(uint64_t session, Result<std::string> body) {
  if (!session_ || session != sessionNumber_) return;
  task_.reset();
  SPUUpdateCheck check = *session_;
  if (!body) return finish(check, body.error());
  auto items = parseAppcast(*body);
  if (!items) return finish(check, items.error());
  auto item = bestUpdate(*items, bundle_ ? bundle_->bundleVersion() : std::string(),
                         Env::current().process.osVersion);
  if (!item) {
    return finish(check, updaterError(kUpdaterErrorNoUpdate, "You're up to date!"));
  }
  if (auto d = delegate_.lock()) d->didFindValidUpdate(*this, *item);

  // A scheduled update the application shows itself goes straight to waiting for quit.
  auto driverDelegate = driverDelegate_.lock();
  if (check == SPUUpdateCheck::UpdatesInBackground && driverDelegate &&
      driverDelegate->supportsGentleScheduledUpdateReminders() &&
      !driverDelegate->standardUserDriverShouldHandleShowingScheduledUpdate(*item, false)) {
    offerForQuit(*item);
    return finish(check, std::nullopt);
  }
  switch (driver_->show(*item)) {
    case SPUUserUpdateChoice::InstallLater:
      return finish(check, updaterError(kUpdaterErrorInstallationAuthorizeLater,
                                        "The update will be installed later."));
    case SPUUserUpdateChoice::Dismiss:
      return finish(check, updaterError(kUpdaterErrorInstallationCanceled,
                                        "The update installation was canceled."));
    case SPUUserUpdateChoice::Install:
      break;
  }
  // The delegate that takes the update decides when it installs; otherwise it installs now.
  if (offerForQuit(*item)) return finish(check, std::nullopt);
  install(pendingGeneration_, check);
}

bool SPUUpdater::offerForQuit(const SUAppcastItem& item) {
  pending_ = item;
  uint64_t generation = ++pendingGeneration_;
  auto once = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<SPUUpdater> weak = weak_from_this();
  std::function<void()> block = [weak, generation, once] {
    if (once->exchange(true)) return;
    auto strong = weak.lock();
    if (!strong || generation != strong->pendingGeneration_) return;
    // The installation takes over from a check still running, whose end is reported first.
    if (strong->session_) {
      if (strong->task_) strong->task_->cancel();
      strong->finish(*strong->session_, std::nullopt);
    }
    strong->install(generation, SPUUpdateCheck::Updates);
  };
  auto d = delegate_.lock();
  return d && d->willInstallUpdateOnQuit(*this, item, block);
}

void SPUUpdater::install(uint64_t generation, SPUUpdateCheck check) {
  // A block of an update that a newer one replaced installs nothing.
  if (generation != pendingGeneration_ || !pending_) return;
  auto version = pending_->displayVersionString();
  pending_.reset();
  pendingGeneration_ = 0;
  session_ = check;
  ++sessionNumber_;
  std::weak_ptr<SPUUpdater> weak = weak_from_this();
  main_->async([weak, version, check] {
    auto strong = weak.lock();
    if (!strong) return;
    strong->finish(check,
                   updaterError(kUpdaterErrorInstallation,
                                format("Update %s cannot be installed: this platform does not let "
                                       "an application replace itself.",
                                       version)));
  });
}

void SPUUpdater::finish(SPUUpdateCheck check, std::optional<Error> error) {
  session_.reset();
  task_.reset();
  if (error && error->code != kUpdaterErrorNoUpdate) {
    logger().write(log::Type::Error, error->localizedDescription());
  }
  if (auto d = delegate_.lock()) d->didFinishUpdateCycleForUpdateCheck(*this, check, error);
  if (check == SPUUpdateCheck::UpdatesInBackground) schedule();
}

SPUStandardUpdaterController::SPUStandardUpdaterController(
    bool startingUpdater, std::weak_ptr<SPUUpdaterDelegate> updaterDelegate,
    std::weak_ptr<SPUStandardUserDriverDelegate> userDriverDelegate)
    : driver_(std::make_shared<SPUStandardUserDriver>()),
      updater_(std::make_shared<SPUUpdater>(Env::current().bundle, std::move(updaterDelegate),
                                            driver_, std::move(userDriverDelegate))) {
  if (startingUpdater) startUpdater();
}

void SPUStandardUpdaterController::startUpdater() {
  auto status = updater_->startUpdater();
  // A bundle without a feed (an installed build, a test's) simply has no updates.
  if (!status) logger().write(log::Type::Info, status.error().localizedDescription());
}

}  // namespace platform::updater
