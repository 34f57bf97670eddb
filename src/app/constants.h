#pragma once
// Process-wide constants of the program. WEIXIN and the vendor site come from the build
// (VELTRANO_WEIXIN, VELTRANO_VENDOR_SITE) so a vendor build can set them; the title's version
// is the project's major and minor version.
#include <QString>

#ifndef VELTRANO_WEIXIN
#define VELTRANO_WEIXIN "veltrano_service"
#endif
#ifndef VELTRANO_TITLE_VERSION
#error "VELTRANO_TITLE_VERSION comes from the project's version (src/app/CMakeLists.txt)"
#endif
#ifndef VELTRANO_VENDOR_SITE
#define VELTRANO_VENDOR_SITE "https://veltrano.example.com"
#endif

namespace app {

inline const QString TITLE = QStringLiteral("Veltrano v" VELTRANO_TITLE_VERSION);
inline const QString WEIXIN = QStringLiteral(VELTRANO_WEIXIN);
inline const QString TUTORIAL_URL = QStringLiteral(VELTRANO_VENDOR_SITE "/excel/tutorial.html");

}  // namespace app
