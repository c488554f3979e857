// Knowledge items: conversion from chunks and JSON form.
#include "knowledge/item_record.h"

#include <cmath>

namespace knowledge {

// Copies a chunk into an item and writes items as JSON, one at a time or as an array. Fields a
// local chunk cannot fill keep their defaults here and come out as null.
KnowledgeItem item_from_chunk(const KnowledgeChunk& chunk) {
  KnowledgeItem item;
  item.id = chunk.id;
  item.title = chunk.title;
  item.content = chunk.content;
  item.source = chunk.source;
  item.provider = "local";
  item.createdAt = chunk.createdAt;
  item.updatedAt = chunk.updatedAt;
  return item;
}

json item_to_json(const KnowledgeItem& item) {
  json out = json::object();
  out["id"] = item.id;
  out["title"] = item.title;
  out["content"] = item.content;
  out["source"] = item.source;
  out["provider"] = item.provider;
  // JSON has no NaN or infinity, hence the finite check; a score of 0 is present and stays 0.
  out["score"] = item.score && std::isfinite(*item.score) ? json(*item.score) : json(nullptr);
  out["sourceUrl"] = item.sourceUrl ? json(*item.sourceUrl) : json(nullptr);
  // The metadata goes out as one JSON string, not as a nested object.
  out["metadataJson"] = item.metadataJson.empty() ? json(nullptr) : json(item.metadataJson);
  out["createdAt"] = item.createdAt;
  out["updatedAt"] = item.updatedAt;
  return out;
}

json items_to_json(const std::vector<KnowledgeItem>& items) {
  // Starting from an array makes an empty list come out as [], not null.
  json out = json::array();
  for (const auto& item : items) out.push_back(item_to_json(item));
  return out;
}

}  // namespace knowledge
