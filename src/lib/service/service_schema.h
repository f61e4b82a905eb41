// The schema a default-layer service file must satisfy, checked on a parsed
// object. Kept apart from the file handling so that the verdict -- which entry
// failed and how -- can be examined on its own.
#pragma once

struct json_object;

enum class SchemaFault {
    kNone,
    kParentMissing,    // a required entry's parent object is absent
    kParentNotObject,  // the parent (or the root) is not a JSON object
    kKeyMissing,       // a required key is absent
    kWrongType,        // the value has another JSON type
    kEmptyArray,       // an array without elements, required or not
};

struct SchemaVerdict {
    SchemaFault fault;
    const char* name;  // the parent's name for parent faults, else the key
};

// Checks the schema entries in their fixed order; the first failing entry
// decides the verdict.
SchemaVerdict ServiceCfgSchemaCheck(json_object* root);
