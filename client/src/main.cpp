// tarn: the computer's side of tarn. Everything happens in tarn_client.
#include "tarn/client/app.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tarn::client::run_tarn(args);
}
