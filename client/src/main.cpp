// tarn: the computer's side of tarn. Everything happens in tarn_client.
#include "tarn/base/platform/program.hpp"
#include "tarn/client/app.hpp"

int main(int argc, char** argv) {
  auto args = tarn::platform::program_arguments(argc, argv);
  return tarn::client::run_tarn(args);
}
