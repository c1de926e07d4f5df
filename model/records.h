#pragma once

#include "model/reader.h"
#include "model/network_records.h"

namespace qorv::model::deserialization {

// Decodes a DfnModel record; on failure the reader holds the error and the
// returned record must be discarded.
DfnModel decode_dfn_model(Reader &reader);
// Decodes one tensor record against this thread's data region.
Tensor decode_tensor(Reader &reader);

}  // namespace qorv::model::deserialization
