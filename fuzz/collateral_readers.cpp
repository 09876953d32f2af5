// The readers of Intel's collateral: TCB info and QE identity texts, and
// the PCS responses that carry them.
#include "fuzz_support.h"
#include "summary/nearai/evidence/collateral.h"
#include "summary/nearai/evidence/tcb.h"

namespace {

namespace nearai = app_lib::summary::nearai;

// Compares bytes, not addresses: a copy of the same text passes, and so does an empty part.
bool inside(std::string_view part, std::string_view whole) {
  return whole.find(part) != std::string_view::npos;
}

}  // namespace

// The control byte modulo 4 picks one of four readers for the rest of the input. A refusal is an
// accepted outcome everywhere; the checks apply only to what a reader returns.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto steered = fuzz::steer(data, size);
  const std::string_view text = steered.rest;
  switch (steered.control % 4) {
    case 0: {
      auto info = nearai::read_tcb_info(text);
      if (info) {
        fuzz::require(info->id == "TDX" || info->id == "SGX", "an unknown TCB info id was read");
        // The module is demanded for TDX only; an SGX text may come without one.
        fuzz::require(info->id != "TDX" || info->has_tdx_module, "TDX TCB info without a module");
      }
      break;
    }
    case 1: {
      auto identity = nearai::read_qe_identity(text);
      if (identity) fuzz::require(identity->id == "TD_QE" || identity->id == "QE", "an unknown QE identity id was read");
      break;
    }
    case 2: {
      auto response = nearai::remote::read_tcb_info_response(text);
      // The inner text must occur in the response byte for byte, so a value parsed and written
      // again with other spacing or key order would fail here.
      if (response) fuzz::require(inside(response->tcb_info, text), "tcbInfo is not a span of the response");
      break;
    }
    default: {
      auto response = nearai::remote::read_qe_identity_response(text);
      if (response) fuzz::require(inside(response->enclave_identity, text), "enclaveIdentity is not a span of the response");
      break;
    }
  }
  return 0;
}
