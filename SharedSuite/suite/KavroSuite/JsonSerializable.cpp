#include "KavroSuite/JsonSerializable.h"

#include <regex>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>

namespace Kavro {

std::string propertyTreeToJson(const boost::property_tree::ptree& tree) {
    std::ostringstream out;
    boost::property_tree::write_json(out, tree, false);
    static const std::regex quotedLiteral(R"re(([\[:,] ?|^\s*)"(true|false|([0-9]+(\.[0-9]+)?))")re",
                                          std::regex::ECMAScript | std::regex::multiline);
    return std::regex_replace(out.str(), quotedLiteral, "$1$2");
}

}  // namespace Kavro
