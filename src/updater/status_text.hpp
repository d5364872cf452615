#pragma once
// "404 Not Found": an HTTP status with its standard reason phrase, as failures name it.
#include <string>

namespace qb::updater {

std::string status_text(long status);

}  // namespace qb::updater
