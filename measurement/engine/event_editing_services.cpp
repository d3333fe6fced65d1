/*
 * Takes a logged event into script form, runs the current configuration's editing callbacks over
 * it and turns the outcome back into engine events. Names go to the script in their external form
 * where one exists, and an edited event's name is mapped back to the internal one, while created
 * events keep the name the script gave them. The editing object holds the outcome, so its context
 * is read straight after the event is handled.
 */
#include "measurement/engine/event_editing_services.h"

#include <memory>
#include <string>

#include "measurement/config/remote_config.h"
#include "measurement/rules/event_names.h"
#include "measurement/script/event_editing.h"

namespace {

// A text "_o" parameter names the origin; without one the event counts as "app".
std::string originOf(const platform::Value& parameters) {
  const platform::Value& origin = parameters["_o"];
  const std::string* text = origin.stringIf();
  return text ? *text : std::string("app");
}

}  // namespace

std::optional<platform::Result<APMEngineReporters::EditResult>>
APMEditEventWithCurrentConfiguration(const APMEvent& event) {
  auto config = APMRemoteConfig::current();
  auto editing =
      std::dynamic_pointer_cast<APMPEventEditing>(config ? config->eventEditing() : nullptr);
  // Null both when there is no configuration and when its editing object is missing or of another
  // type, so each means "no editing" rather than an error.
  if (!editing) return std::nullopt;
  std::string name = APMExternalEventNames().valueForKey(event.name()).value_or(event.name());
  APMPEvent scriptEvent(name, event.timestamp(),
                        APMEventParamObjectFromDictionary(event.parameters(), false));
  auto handled = editing->handleEvent(scriptEvent);
  // The error goes back alone: nothing from the context is read, so edits made before the failure
  // do not reach the caller.
  if (!handled.ok()) return platform::Result<APMEngineReporters::EditResult>(handled.error());
  APMEngineReporters::EditResult result;
  const APMPEventContext& context = editing->eventContext();
  if (editing->hasEdits()) {
    const APMPEvent& output = context.outputEvent();
    std::string internal = APMInternalEventNamesByPublicEventNames()
                               .valueForKey(output.name())
                               .value_or(output.name());
    result.edited = APMEvent::initWithOrigin(originOf(output.parameters()), false, internal,
                                             output.timestamp(), 0, output.parameters());
  }
  for (const APMPEvent& created : context.eventsToLog()) {
    // A created event that cannot be built is left out, and the others still go through.
    if (auto made = APMEvent::initWithOrigin(originOf(created.parameters()), false, created.name(),
                                             created.timestamp(), 0, created.parameters())) {
      result.created.push_back(std::move(*made));
    }
  }
  return platform::Result<APMEngineReporters::EditResult>(std::move(result));
}

std::shared_ptr<APMRemoteConfigEventEditingLoader> APMMakeEventEditingLoader() {
  return std::make_shared<APMPEventEditingLoader>();
}
