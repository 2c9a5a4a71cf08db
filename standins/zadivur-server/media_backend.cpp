#include "media_backend.h"

namespace kovra::zadivur_server {
} // namespace kovra::zadivur_server
