/*
 * Gathers the links given to the application in one process-wide plugin, answers for the first and
 * the latest over a method channel, and sends them to the stream handlers that listen. Opened URLs
 * come in through LinkStreamHandler to handleOpen, which drops repeats and file URLs, and go on to
 * handleLink, which records each link and then buffers or sends it. A URL event takes the other
 * way, through handleEvent, which calls handleLink itself and then passes the URL to the
 * application's delegate with forwardingUrl_ raised, so that handleOpen ignores it on its way
 * back. The mutex guards the shared slot, not the plugin's fields.
 */
#include "plugins/host/app_links/app_links_plugin.h"

#include <mutex>

#include "platform/appkit/application.h"
#include "platform/env/env.h"
#include "platform/flutter/app_delegate.h"
#include "platform/foundation/url.h"
#include "platform/log/log.h"
#include "platform/runtime/user_activity.h"

namespace plugins::host::app_links {

using platform::Value;
using namespace platform::flutter;
namespace runtime = platform::runtime;

namespace {

std::mutex& sharedMutex() {
  static std::mutex m;
  return m;
}

std::shared_ptr<AppLinksMacosPlugin>& sharedSlot() {
  static std::shared_ptr<AppLinksMacosPlugin> plugin;
  return plugin;
}

constexpr const char* kOpenURLs = "application:openURLs:";

// The class in `cls`'s chain that defines `selector` itself.
runtime::ClassPtr definingClass(runtime::ClassPtr cls, const std::string& selector) {
  while (cls && !cls->hasOwnMethod(selector)) cls = cls->superclass();
  // Null when no class in the chain defines the selector.
  return cls;
}

// Text that does not parse counts as no file URL, so handleOpen still delivers it as a link.
bool isFileURL(const std::string& text) {
  auto url = platform::URL::parse(text);
  return url.ok() && url->isFileURL();
}

}  // namespace

std::shared_ptr<AppLinksMacosPlugin> AppLinks::shared() {
  std::lock_guard lock(sharedMutex());
  auto& plugin = sharedSlot();
  if (!plugin) plugin = std::make_shared<AppLinksMacosPlugin>();
  return plugin;
}

// Drops just the slot's reference. Whoever still holds the old plugin keeps it alive, while the
// next shared() makes a new one with no links or listeners.
void AppLinks::resetForTesting() {
  std::lock_guard lock(sharedMutex());
  sharedSlot().reset();
}

void AppLinksMacosPlugin::registerWithRegistrar(
    const std::shared_ptr<FlutterPluginRegistrar>& registrar) {
  auto plugin = AppLinks::shared();
  auto methods =
      FlutterMethodChannel::methodChannelWithName(kMessagesChannel, registrar->messenger());
  registrar->addMethodCallDelegate(plugin, methods);
  auto events = FlutterEventChannel::eventChannelWithName(kEventsChannel, registrar->messenger());
  // The handler owns the plugin strongly, and the plugin keeps handlers weakly in its listener
  // records, so the two do not keep each other alive.
  auto handler = std::make_shared<LinkStreamHandler>(plugin);
  events->setStreamHandler(handler);
  registrar->addApplicationDelegate(handler);
  // Once launching has finished, the will-finish notification that would run this check has
  // already gone by, so it is made here instead.
  if (platform::appkit::Application::sharedApplication()->isFinishedLaunching()) {
    plugin->setUpUrlHandler();
  }
}

void AppLinksMacosPlugin::handleMethodCall(const FlutterMethodCall& call, FlutterResult result) {
  if (call.method == "getInitialLink") {
    result(initialLink_ ? Value(*initialLink_) : Value());
  } else if (call.method == "getLatestLink") {
    result(latestLink_ ? Value(*latestLink_) : Value());
  } else {
    result(FlutterMethodNotImplemented);
  }
}

void AppLinksMacosPlugin::handleWillFinishLaunching(const platform::Notification&) {
  setUpUrlHandler();
}

bool AppLinksMacosPlugin::handleOpenURLs(const std::vector<std::string>& urls) {
  handleOpen(urls);
  return false;
}

void AppLinksMacosPlugin::handleLink(const std::string& link) {
  // Recorded before listeners are looked at, so both getters work with nobody listening. After
  // links A and B, the initial link is A and the latest is B.
  latestLink_ = link;
  if (!initialLink_) initialLink_ = link;
  // Dead records go before the empty test; otherwise a released handler would make the list look
  // occupied and an early link would be lost instead of buffered.
  std::erase_if(listeners_, [](const Listener& l) { return l.handler.expired(); });
  if (listeners_.empty()) {
    // Only the first listener ever gets the links that came before it.
    if (!listenedOnce_) launchLinks_.push_back(link);
    return;
  }
  // A sink may re-enter the plugin; send from a copy.
  auto listeners = listeners_;
  for (const auto& l : listeners) l.sink(Value(link));
}

void AppLinksMacosPlugin::addListener(const std::shared_ptr<LinkStreamHandler>& handler,
                                      FlutterEventSink sink) {
  // Removes the handler's own earlier record along with the dead ones, so listening again replaces
  // the sink and a link is not sent twice to one handler.
  std::erase_if(listeners_, [&](const Listener& l) {
    auto h = l.handler.lock();
    return !h || h == handler;
  });
  listeners_.push_back({handler, sink});
  if (listenedOnce_) return;
  // Set, and the buffer emptied into a local, before any sink runs: a sink that re-enters
  // addListener then finds nothing to replay and cannot disturb the loop.
  listenedOnce_ = true;
  auto links = std::move(launchLinks_);
  launchLinks_.clear();
  for (const auto& link : links) sink(Value(link));
}

void AppLinksMacosPlugin::removeListener(const std::shared_ptr<LinkStreamHandler>& handler) {
  std::erase_if(listeners_, [&](const Listener& l) {
    auto h = l.handler.lock();
    return !h || h == handler;
  });
}

void AppLinksMacosPlugin::handleOpen(const std::vector<std::string>& urls) {
  if (forwardingUrl_) return;
  // The same list twice in one turn of the main loop is one delivery.
  if (openedUrls_ && *openedUrls_ == urls) return;
  // Just the last list is remembered, and order counts. Lists A, B, A in one turn are all
  // delivered, while A, A is delivered once.
  openedUrls_ = urls;
  // Runs after the current main-queue work, which ends the window for duplicates. The captured
  // shared pointer keeps the plugin alive until then.
  platform::Env::current().mainQueue()->async(
      [self = shared_from_this()] { self->openedUrls_.reset(); });
  for (const auto& url : urls) {
    if (!isFileURL(url)) handleLink(url);
  }
}

void AppLinksMacosPlugin::setUpUrlHandler() {
  auto delegate = platform::appkit::Application::sharedApplication()->delegate();
  if (!delegate) return;
  // A subclass that defines the method itself is found first and turns the flag on; one that
  // merely inherits it leads to the engine's class and leaves the flag off, as does a delegate
  // without the method.
  auto own = definingClass(delegate->getClass(), kOpenURLs);
  // The engine's delegate passes opened URLs to its lifecycle delegates: nothing to do.
  wantsUrlEvents_ = own && own->name() != FlutterAppDelegate::kClassName;
  if (wantsUrlEvents_) {
    // Get-URL events reach handleEvent; this platform sends them only through
    // Application::openURLs, which the delegate itself answers.
    static const platform::log::Logger logger("com.tervamond.app_links", "links");
    logger.write(platform::log::Type::Info,
                 "The application delegate opens URLs itself; links arrive as URL events");
  }
}

void AppLinksMacosPlugin::handleEvent(const std::optional<std::string>& directObject) {
  if (!directObject) return;
  if (!platform::URL::parse(*directObject).ok()) return;
  handleLink(*directObject);
  // Raised just around the send: a delegate that hands the URL on to the engine's delegate ends up
  // in handleOpen, which would deliver the same link again.
  forwardingUrl_ = true;
  auto delegate = platform::appkit::Application::sharedApplication()->delegate();
  if (delegate && delegate->respondsToSelector(kOpenURLs)) {
    delegate->send(kOpenURLs,
                   {runtime::Arg::any(platform::appkit::Application::sharedApplication()),
                    runtime::Arg::any(std::vector<std::string>{*directObject})});
  }
  forwardingUrl_ = false;
}

std::optional<platform::URL> AppLinksMacosPlugin::getUniversalLink(
    const platform::UserActivity& userActivity) const {
  if (userActivity.activityType() != platform::NSUserActivityTypeBrowsingWeb) return std::nullopt;
  const auto& url = userActivity.webpageURL();
  if (!url) return std::nullopt;
  // Only a URL whose parts can be read again is a link.
  if (!platform::URL::parse(url->string()).ok()) return std::nullopt;
  return url;
}

std::optional<FlutterError> LinkStreamHandler::onListenWithArguments(const Value&,
                                                                     FlutterEventSink events) {
  // The plugin stores this handler weakly, so the event channel or another owner has to keep it
  // alive for links to arrive.
  plugin_->addListener(shared_from_this(), std::move(events));
  return std::nullopt;
}

std::optional<FlutterError> LinkStreamHandler::onCancelWithArguments(const Value&) {
  plugin_->removeListener(shared_from_this());
  return std::nullopt;
}

void LinkStreamHandler::handleWillFinishLaunching(const platform::Notification&) {
  plugin_->setUpUrlHandler();
}

bool LinkStreamHandler::handleOpenURLs(const std::vector<std::string>& urls) {
  plugin_->handleOpen(urls);
  return false;
}

}  // namespace plugins::host::app_links
