#pragma once

#include <string>

// The report the manager sends to the API service when it gives up
// restarting the ward.
namespace ErrorReport
{
// Path of the report under the API service's base address.
extern const char* const PATH;
// The text sent when wards keep ending right after their start.
extern const char* const CLOSED_TOO_QUICKLY;

// The report's JSON body: {"error":"<text>"} with the text escaped.
std::string body(const std::string& text);

// Posts the report to apiUrl + PATH; the answer is not examined. Failures
// are logged, never thrown.
void send(const std::string& apiUrl, const std::string& text);
} // namespace ErrorReport
