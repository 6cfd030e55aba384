// An output stream that remembers how much text it held at each flush, so a
// test can tell that every line end flushes.
#pragma once

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace sim {

class FlushRecorder : public std::stringbuf {
  public:
    std::vector<std::size_t> flushedAt;

    // True when every newline is followed at once by a flush.
    bool everyLineEndFlushed() const
    {
        const std::string text = str();
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '\n')
                continue;
            bool flushed = false;
            for (std::size_t at : flushedAt)
                flushed = flushed || at == i + 1;
            if (!flushed)
                return false;
        }
        return true;
    }

  protected:
    int sync() override
    {
        flushedAt.push_back(str().size());
        return 0;
    }
};

} // namespace sim
