// The base of the mail model's objects: what the framework's base object
// gave them, a name of the run-time class, so that a list of parts can tell
// an attachment from an embedded message.
#pragma once

class CMailObject {
 public:
  virtual ~CMailObject() = default;
  virtual const char* GetRuntimeClassName() const = 0;
};
