// Must not compile: a failure dropped without a look.
#include "core/Result.h"

kelvo::Result<int> Parse() { return kelvo::Error(kelvo::ErrorKind::Refused, "no digits"); }

void Caller() { Parse(); }
