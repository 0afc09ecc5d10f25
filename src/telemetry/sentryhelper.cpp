#include "sentryhelper.h"

#include <QtDebug>

// Until crash reporting is set up, a report only leaves a trace in the log.
// The message is left out: reports may quote addresses or server answers.
void sendException(const QString& type, const QString&, const QString& function, const QString& file, int line)
{
    qDebug().noquote() << "Crash reporting is not set up, exception not sent:" << type << "in" << function << "at"
                       << file + QLatin1Char(':') + QString::number(line);
}
