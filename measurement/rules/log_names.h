// Names and parameter maps as debug log lines show them: internal names read
// "screen_view (_vs)" while debug mode is on.
#pragma once

#include <string>
#include <vector>

#include "measurement/rules/event_names.h"
#include "measurement/rules/value.h"

std::string APMFormattedName(const std::string& name, const APMNameTable& table);
std::string APMFormattedEventName(const std::string& name);
std::string APMFormattedParameterName(const std::string& name);
std::string APMFormattedUserPropertyName(const std::string& name);
std::string APMFormattedParametersDescription(const APMParameters& parameters);
std::string APMFormattedParametersDescriptionWithIndentation(const APMParameters& parameters,
                                                             const std::string& indentation);
std::string APMFormattedNestedParametersDescription(const APMValue::Array& array);
