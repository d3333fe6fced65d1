#pragma once

// Everything other measurement parts need of the message layer: the APMPB<Message> classes,
// the slot accessors and the schema's declared defaults.

#include "measurement/messages/accessors.h"
#include "measurement/messages/defaults.h"
#include "measurement/messages/message_base.h"
#include "measurement/messages/messages.gen.h"
