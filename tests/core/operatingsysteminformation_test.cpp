#include "operatingsysteminformation.h"
#include "platformoperations.h"

#include "platformuuid.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <vector>

TEST(OperatingSystemInformation, TellsTheTruthAboutKindAndBitness)
{
    OperatingSystemInformation* info = OperatingSystemInformation::Instance();
    EXPECT_EQ(info, OperatingSystemInformation::Instance());
    EXPECT_EQ(info->GetOperatingSystem(), vyr_launcher::OS::LINUX);
    EXPECT_EQ(info->GetOperatingSystemString(), "Linux");
    EXPECT_EQ(info->GetBitness(), vyr_launcher::BITNESS_64);
    EXPECT_EQ(info->GetBitnessString(), "64 bit");
}

TEST(OperatingSystemInformation, UuidIsAskedAgainWhileEmptyAndNeverAfterASuccess)
{
    std::vector<std::string> answers = {"", "", "4C4C4544-0042-3510-8052-B3C04F4E3232", "SOMETHING-ELSE"};
    std::size_t asked = 0;
    OperatingSystemInformation info([&] { return answers.at(asked++); });

    EXPECT_EQ(info.GetOperatingSystemUuid(), "");
    EXPECT_EQ(info.GetOperatingSystemUuidStdString(), "");
    EXPECT_EQ(asked, 2u);

    EXPECT_EQ(info.GetOperatingSystemUuid(), "4C4C4544-0042-3510-8052-B3C04F4E3232");
    EXPECT_EQ(info.GetOperatingSystemUuidStdString(), "4C4C4544-0042-3510-8052-B3C04F4E3232");
    EXPECT_EQ(info.GetOperatingSystemUuid(), "4C4C4544-0042-3510-8052-B3C04F4E3232");
    EXPECT_EQ(asked, 3u);
}

TEST(OperatingSystemInformation, InstanceGivesThisMachinesPlatformUuid)
{
    QFile dmi(QStringLiteral("/sys/class/dmi/id/product_uuid"));
    if (!QFile::exists(QStringLiteral("/etc/machine-id")) && !dmi.open(QIODevice::ReadOnly))
        GTEST_SKIP() << "this machine has neither a readable DMI product_uuid nor an /etc/machine-id";
    const QString uuid = OperatingSystemInformation::Instance()->GetOperatingSystemUuid();
    EXPECT_EQ(uuid.size(), 36);
    EXPECT_EQ(uuid.toStdString(), hwinfo::GetPlatformUuid());
}

TEST(PlatformOperations, OsNameJoinsOsReleaseNameAndThreeVersionParts)
{
    const struct {
        const char* osRelease;
        const char* name;
    } cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux 12.0.0"},
        {"NAME=Fedora\nVERSION_ID=11.2\n", "Fedora 11.2.0"},
        {"NAME='Some OS'\nVERSION_ID=10.15.7\n", "Some OS 10.15.7"},
        {"NAME=\"Arch Linux\"\n", "Arch Linux 0.0.0"},
        {nullptr, "Linux 0.0.0"},
    };
    for (const auto& c : cases) {
        QTemporaryDir root;
        ASSERT_TRUE(root.isValid());
        if (c.osRelease) {
            ASSERT_TRUE(QDir(root.path()).mkpath("etc"));
            QFile file(root.filePath("etc/os-release"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            ASSERT_EQ(file.write(c.osRelease), qint64(qstrlen(c.osRelease)));
        }
        EXPECT_EQ(getOsName(root.path()), QString::fromUtf8(c.name));
    }
}

TEST(PlatformOperations, ThisPlatformsFixedAnswers)
{
    EXPECT_TRUE(isOsSupported());
    EXPECT_TRUE(isMinDirectXSupported());
    EXPECT_FALSE(IsExecutableRunning(QStringLiteral("/usr/bin/env")));
    EXPECT_TRUE(calculateMachineHash().isEmpty());
    EXPECT_TRUE(getMachineHashComponents().isEmpty());
    EXPECT_FALSE(getOsName().isEmpty());
    // Nothing to do.
    setupTelemetry();
}
