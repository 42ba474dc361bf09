#include "app_utils/yaml_utils.hpp"

namespace yaml_utils {

std::string read_line(std::istream& in) {
  std::string line;
  std::getline(in, line);
  return line;
}

std::string_view value_part(std::string_view line) {
  const std::size_t comment = line.find('#');
  if (comment != std::string_view::npos) line = line.substr(0, comment);
  return app_utils::strutils::strip(line, " \n\t\r");
}

}  // namespace yaml_utils

namespace yaml_utils {

bool from_yaml(byte_degree_t& value, std::istream& in) {
  const std::string line = read_line(in);
  const std::string_view text = value_part(line);
  if (text.empty()) return true;
  degree_t angle;
  if (!units::from_string(angle, text)) {
    APP_THROW(app_utils::Exception, "failed converting to yaml:", line);
  }
  value = angle;
  return true;
}

}  // namespace yaml_utils
