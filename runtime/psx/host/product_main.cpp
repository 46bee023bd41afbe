// Program entry: the title's catalog, a product host over it, and the host's exit status.
#include <memory>

#include "game/entry/catalog.h"
#include "runtime/psx/host/product_host.h"

int main(int argc, char** argv) {
  const std::unique_ptr<psx::host::TitleCatalog> catalog = jostleton::createCatalog();
  int status = 0;
  {
    psx::host::ProductHost host(*catalog);
    status = host.run(argc, argv);
  }
  return status;
}
