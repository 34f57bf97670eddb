#pragma once
// Process-wide constants of the program. WEIXIN comes from the build (VELTRANO_WEIXIN) so a vendor
// build can set it; the title's version is the project's major and minor version.
#include <QString>
#include <QUrl>

#include "core/paths.h"
#include "core/platform.h"

#ifndef VELTRANO_WEIXIN
#define VELTRANO_WEIXIN "veltrano_service"
#endif
#ifndef VELTRANO_TITLE_VERSION
#error "VELTRANO_TITLE_VERSION comes from the project's version (src/app/CMakeLists.txt)"
#endif

namespace app {

inline const QString TITLE = QStringLiteral("Veltrano v" VELTRANO_TITLE_VERSION);
inline const QString WEIXIN = QStringLiteral(VELTRANO_WEIXIN);
// The illustrated tutorial shipped beside the program (the zip's folder on Windows, the build's
// bin/ or the install folder on Linux), so it opens without a network and always matches the
// program it came with.
inline const QString TUTORIAL_URL =
    QUrl::fromLocalFile(
        QString::fromStdString(core::to_utf8(core::executable_folder() / u8"使用说明.html")))
        .toString();

}  // namespace app
