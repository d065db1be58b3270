// Beast's own code, compiled once for the programs that speak HTTP/1.1.
#include <boost/beast/src.hpp>
