#pragma once
// What a run is asked to do, typed, as the window and the command line hand it to the worker and
// the pass. A new setting is one field here, with its default.
#include <map>
#include <string>

#include "imaging/imaging.h"
#include "processing/display_heights.h"
#include "processing/pass_types.h"
#include "xlsx/types.h"

namespace processing {

struct RunSettings {
    int img_height = DEFAULT_DISPLAY_HEIGHT;  // display height of the placed pictures, in pixels
    int jobs = PassLimits::DEFAULT_JOBS;      // link cells at work at once (PassLimits::jobs)
    xlsx::Placement placement = xlsx::Placement::Floating;
    imaging::Resolution resolution = imaging::Resolution::Original;  // of the stored pictures

    bool operator==(const RunSettings&) const = default;
};

// The run parameters as text, the form the worker's constructor also takes: "img_height",
// "placement" and "resolution"; what is missing keeps its default. Throws std::invalid_argument for
// a text that names no valid value.
RunSettings settings_from_params(const std::map<std::string, std::string>& params);

// `placement` of the run parameters by its name: floating when the key is missing. Throws
// std::invalid_argument for any other name.
xlsx::Placement placement_from_params(const std::map<std::string, std::string>& params);

// `resolution` of the run parameters by its name: original when the key is missing. Throws
// std::invalid_argument for any other name.
imaging::Resolution resolution_from_params(const std::map<std::string, std::string>& params);

// `img_height` of the run parameters: DEFAULT_DISPLAY_HEIGHT when the key is missing. Throws
// std::invalid_argument for a text that is no positive decimal whole number.
int img_height_from_params(const std::map<std::string, std::string>& params);

}  // namespace processing
