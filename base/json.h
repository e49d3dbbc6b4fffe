// JSON for the IPC lines and the wire frames: a Value tree, strict parsing, reading into
// typed records and writing records and trees.
#pragma once

#include "base/json_fields.h"
#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/json_value.h"
#include "base/json_write.h"
