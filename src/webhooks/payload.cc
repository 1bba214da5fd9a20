#include "webhooks/payload.h"

#include "api/conversions.h"
#include "api/json_writer.h"
#include "api/records.h"

namespace corvane::webhooks {
namespace {

bool writeEvent(std::string& out, api::JsonWriter& json, const db::Delivery& delivery) {
  json.beginObject();
  json.key("id");
  json.integer(delivery.ID);
  json.key("event");
  json.string(delivery.Kind);
  json.key("site_id");
  json.string(delivery.SiteID);
  json.key("item_id");
  json.string(delivery.ItemID);
  json.key("editor");
  json.string(delivery.Editor);
  json.key("committed_at");
  if (!json.time(delivery.CommittedAt)) return false;
  json.key("record");
  if (delivery.Record) {
    // The record is written by the content API's own writer, so that it is byte for byte what a
    // GET answers; it is the event's last value, so the writer needs no comma after it.
    if (!api::appendJson(out, api::convertToAPIContent(db::Content(*delivery.Record)))) return false;
  } else {
    json.beginObject();
    json.key("id");
    json.string(delivery.ItemID);
    json.key("site_id");
    json.string(delivery.SiteID);
    json.endObject();
  }
  json.endObject();
  return true;
}

}  // namespace

bool appendEvent(std::string& out, const db::Delivery& delivery) {
  api::JsonWriter json(out);
  return writeEvent(out, json, delivery);
}

bool appendEventList(std::string& out, std::span<const db::Delivery> deliveries) {
  api::JsonWriter json(out);
  json.beginObject();
  json.key("events");
  json.beginArray();
  for (const db::Delivery& delivery : deliveries) {
    if (!writeEvent(out, json, delivery)) return false;
  }
  json.endArray();
  json.endObject();
  return true;
}

}  // namespace corvane::webhooks
