// Where each base and document lands in the Markdown tree of an export. Names
// come from titles, and titles repeat: every folder and file gets a name of
// its own within its folder, so no document's file replaces another's.
#pragma once

#include <string>
#include <vector>

#include "knowledge/export/export_model.h"

namespace knowledge::exports {

/// One place per base and per document of `bases`, in their order. A name
/// is export_name(base name, base id) or export_name(title, document id);
/// when several share a name within one folder (compared without regard to
/// ASCII letter case, so the tree unpacks the same on any file system) the
/// oldest of them (by creation time, then id) keeps it and each other one
/// takes " (<first 8 characters of its id after the prefix>)", or its whole
/// id where that is taken too. The names depend on which bases and
/// documents are exported, never on their order, and a name that collides
/// with none is export_name's unchanged.
std::vector<MarkdownBasePlace> markdown_layout(const std::vector<ExportBase>& bases);

}  // namespace knowledge::exports
