// The program's version and date, as the title bar and the records show them.
#pragma once

constexpr int PROGRAM_VERSION_MAJOR = 2;
constexpr int PROGRAM_VERSION_MINOR = 11;
constexpr int PROGRAM_DATE_MONTH = 4;
constexpr int PROGRAM_DATE_DAY = 21;
constexpr int PROGRAM_DATE_YEAR = 2000;
