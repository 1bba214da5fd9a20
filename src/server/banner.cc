/*
 * Assembles the start-up banner as one string and returns it; printing is left to the caller.
 */
#include "server/banner.h"

#include "db/location_mask.h"

namespace corvane::server {

std::string bannerText(std::string_view location, std::string_view addr) {
  std::string text;
  text.append("🚀 Corvane Content Server starting...\n");
  // The location may carry a password, so it goes through the mask before it reaches the text.
  text.append("📁 Database: ").append(db::maskPassword(location)).append("\n");
  text.append("🌐 Server running at: http://localhost").append(addr).append("\n");
  text.append("💚 Health check: http://localhost").append(addr).append("/health\n");
  text.append("📊 API endpoints:\n");
  text.append("   GET    /api/content?site_id={site}\n");
  text.append("   GET    /api/content/{id}?site_id={site}\n");
  text.append("   GET    /api/content/bulk?site_id={site}&ids[]={id1}&ids[]={id2}\n");
  text.append("   GET    /api/content/{id}/versions?site_id={site}\n");
  text.append("   POST   /api/content\n");
  text.append("   PUT    /api/content/{id}\n");
  text.append("   POST   /api/content/{id}/rollback\n");
  text.append("   DELETE /api/content/{id}?site_id={site}\n");
  text.append("\n🔄 Press Ctrl+C to shutdown gracefully\n\n");
  return text;
}

}  // namespace corvane::server
