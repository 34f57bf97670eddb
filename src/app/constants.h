#pragma once
// Process-wide constants of the program. WEIXIN and the vendor site come from the build
// (VELTRANO_WEIXIN, VELTRANO_VENDOR_SITE) so a vendor build can set them.
#include <QString>

#ifndef VELTRANO_WEIXIN
#define VELTRANO_WEIXIN "veltrano_service"
#endif
#ifndef VELTRANO_VENDOR_SITE
#define VELTRANO_VENDOR_SITE "https://veltrano.example.com"
#endif

namespace app {

inline const QString TITLE = QStringLiteral("Veltrano v3.0");
inline const QString WEIXIN = QStringLiteral(VELTRANO_WEIXIN);
inline const QString TUTORIAL_URL = QStringLiteral(VELTRANO_VENDOR_SITE "/excel/tutorial.html");

}  // namespace app
