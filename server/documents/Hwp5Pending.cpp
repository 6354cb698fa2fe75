// Stands in for the HWP 5.0 reader while it is not built in (ConvertHwp5.h).
#include "ConvertHwp5.h"

namespace kelvo::server {

__attribute__((weak)) ConversionResult ConvertHwp5(std::string_view) {
  return Refused(Refusal::HwpNotYet,
                 "the file is an HWP 5.0 compound file, which this server does not read yet; "
                 "HWPX and HML are read");
}

}  // namespace kelvo::server
