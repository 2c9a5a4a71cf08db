#include "parlane/codec/kovra_sharp_ladder.h"

#include <cstdlib>

namespace parlane {

const std::vector<double>& KovraSharpLadder::defaultLadder()
{
    static const std::vector<double> ladder { 0.90, 0.80 };
    return ladder;
}

int KovraSharpLadder::rungAfterSend(
    double sessionQ, int rung, long long bytes, long long budget, const std::vector<double>& ladder)
{
    if (rung <= 0 || rung >= int(ladder.size()) || sessionQ != ladder[size_t(rung)])
        return rung;
    return 5 * bytes < 2 * budget ? rung - 1 : rung;
}

std::optional<int> KovraSharpLadder::rungAfterOverflow(
    double sessionQ, int rung, const std::vector<double>& ladder)
{
    int index = rung;
    for (size_t k = 0; k < ladder.size(); ++k) {
        if (ladder[k] == sessionQ) {
            index = int(k);
            break;
        }
    }
    if (index + 1 < int(ladder.size()))
        return index + 1;
    return std::nullopt;
}

std::optional<std::vector<double>> KovraSharpLadder::parse(const std::string& text)
{
    std::vector<double> values;
    size_t from = 0;
    for (;;) {
        const size_t comma = text.find(',', from);
        std::string piece = text.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        const auto first = piece.find_first_not_of(" \t\r\n");
        const auto last = piece.find_last_not_of(" \t\r\n");
        piece = first == std::string::npos ? std::string() : piece.substr(first, last - first + 1);
        if (piece.empty())
            return std::nullopt;
        char* end = nullptr;
        const double value = std::strtod(piece.c_str(), &end);
        if (end != piece.c_str() + piece.size())
            return std::nullopt;
        values.push_back(value);
        if (values.size() > 4)
            return std::nullopt;
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    for (size_t k = 0; k < values.size(); ++k) {
        if (!(values[k] >= 0.5 && values[k] <= 1.0))
            return std::nullopt;
        if (k + 1 < values.size() && !(values[k] > values[k + 1]))
            return std::nullopt;
    }
    return values;
}

} // namespace parlane
