// The page's transfers in parts, dropped when the page changes.
#include "shell/page_transfers.h"

namespace shell {

void PageTransfers::page_changed() {
  ++page_;
  uploads.drop_all();
  answers.clear();
}

}  // namespace shell
