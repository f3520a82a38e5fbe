/*
 * Splits configured list text with Poco's tokenizer, trimming each item and dropping empty ones.
 */
#include "app/Config.h"

#include <Poco/StringTokenizer.h>

namespace Config
{

std::vector<std::string> splitList(const std::string& text)
{
    Poco::StringTokenizer tokens(text, ",;", Poco::StringTokenizer::TOK_IGNORE_EMPTY | Poco::StringTokenizer::TOK_TRIM);
    return std::vector<std::string>(tokens.begin(), tokens.end());
}

} // namespace Config
