// The pages that decide who may use a listener and how: the Firewall page (both frames), the
// content proxy's Authentication and Filter pages and the reverse proxy's SSL/TLS Encryption
// page. InstallProtectPages builds them into the frame's sheets and runs their show handlers
// when the frame shows the page.
#pragma once

namespace zv {

class ProxyFrameCommon;

void InstallProtectPages(ProxyFrameCommon& frame);

}  // namespace zv
