// Exclusive use of an object by one call.
#pragma once

#include "python/py.h"

namespace qorv::py {

// Marks the object (anything with a `bool borrowed` member) in use for one
// call; a nested call, from code that the conversion of an argument runs,
// fails with "Already borrowed".
template <class Object>
class Borrow {
 public:
  explicit Borrow(Object *object) : object_(object), ok_(!object->borrowed) {
    if (ok_) {
      object_->borrowed = true;
    } else {
      PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    }
  }
  ~Borrow() {
    if (ok_) object_->borrowed = false;
  }
  Borrow(const Borrow &) = delete;
  Borrow &operator=(const Borrow &) = delete;
  bool ok() const { return ok_; }

 private:
  Object *object_;
  bool ok_;
};

}  // namespace qorv::py
