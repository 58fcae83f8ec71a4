// chunktool NAME INPUT OUTPUT: checks a stripped chunk and writes it with
// the line-defined fields normalised. NAME is the resource name; it picks
// the per-chunk line value and names the chunk in errors.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "chunk.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: chunktool NAME INPUT OUTPUT\n";
        return 2;
    }
    const std::string name = argv[1], input = argv[2], output = argv[3];
    try {
        std::ifstream in(input, std::ios::binary);
        if (!in) throw std::runtime_error("cannot read " + input);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        std::string result = zephyn::chunk::normalise(bytes.str(), zephyn::chunk::line_value_for(name));
        std::string temp = output + ".tmp";
        {
            std::ofstream out(temp, std::ios::binary | std::ios::trunc);
            out.write(result.data(), static_cast<std::streamsize>(result.size()));
            if (!out.flush()) throw std::runtime_error("cannot write " + temp);
        }
        if (std::rename(temp.c_str(), output.c_str()) != 0) throw std::runtime_error("cannot write " + output);
    } catch (const std::exception& e) {
        std::cerr << "chunktool: " << name << ": " << e.what() << "\n";
        return 1;
    }
    return 0;
}
