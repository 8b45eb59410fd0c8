<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru_RU">
<context>
    <name>orvale::PortPicker</name>
    <message>
        <source>&amp;Look again</source>
        <translation>&amp;Проверить снова</translation>
    </message>
    <message>
        <source>orvale watch: which port?</source>
        <translation>orvale watch: какой порт?</translation>
    </message>
    <message>
        <source>No port was watched before. Pick the port the sensors are on and their addresses; they are remembered for the next start.</source>
        <translation>Ни один порт ещё не просматривался. Выберите порт, к которому подключены датчики, и их адреса; они будут запомнены для следующего запуска.</translation>
    </message>
    <message>
        <source>Port</source>
        <translation>Порт</translation>
    </message>
    <message>
        <source>Device</source>
        <translation>Устройство</translation>
    </message>
    <message>
        <source>State</source>
        <translation>Состояние</translation>
    </message>
    <message>
        <source>Ports</source>
        <translation>Порты</translation>
    </message>
    <message>
        <source>Addresses:</source>
        <translation>Адреса:</translation>
    </message>
    <message>
        <source>&amp;Watch</source>
        <translation>&amp;Смотреть</translation>
    </message>
    <message>
        <source>&amp;Addresses:</source>
        <translation>&amp;Адреса:</translation>
    </message>
    <message>
        <source>Pick a port.</source>
        <translation>Выберите порт.</translation>
    </message>
</context>
<context>
    <name>orvale::WatchWindow</name>
    <message numerus="yes">
        <source>%n s ago</source>
        <translation>
            <numerusform>%n с назад</numerusform>
            <numerusform>%n с назад</numerusform>
            <numerusform>%n с назад</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n min ago</source>
        <translation>
            <numerusform>%n мин назад</numerusform>
            <numerusform>%n мин назад</numerusform>
            <numerusform>%n мин назад</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>%n h ago</source>
        <translation>
            <numerusform>%n ч назад</numerusform>
            <numerusform>%n ч назад</numerusform>
            <numerusform>%n ч назад</numerusform>
        </translation>
    </message>
    <message>
        <source>current</source>
        <translation>актуально</translation>
    </message>
    <message>
        <source>STALE: no new reading</source>
        <translation>УСТАРЕЛО: нет новых показаний</translation>
    </message>
    <message>
        <source>NO ANSWER to the last request</source>
        <translation>НЕТ ОТВЕТА на последний запрос</translation>
    </message>
    <message>
        <source>NO LINE: not asked</source>
        <translation>НЕТ ЛИНИИ: запрос не отправлен</translation>
    </message>
    <message>
        <source>waiting for the first answer</source>
        <translation>ожидание первого ответа</translation>
    </message>
    <message>
        <source>Address %1</source>
        <translation>Адрес %1</translation>
    </message>
    <message>
        <source>Answers:</source>
        <translation>Ответы:</translation>
    </message>
    <message>
        <source>Check errors:</source>
        <translation>Ошибки CRC:</translation>
    </message>
    <message>
        <source>Sensor faults:</source>
        <translation>Неисправности датчика:</translation>
    </message>
    <message>
        <source>No answer:</source>
        <translation>Нет ответа:</translation>
    </message>
    <message>
        <source>Line lost:</source>
        <translation>Потеря линии:</translation>
    </message>
    <message>
        <source>%1 l</source>
        <translation>%1 л</translation>
    </message>
    <message>
        <source>— l</source>
        <translation>— л</translation>
    </message>
    <message>
        <source>no reading yet</source>
        <translation>показаний ещё нет</translation>
    </message>
    <message>
        <source>orvale watch: %1</source>
        <translation>orvale watch: %1</translation>
    </message>
    <message>
        <source>Replay of %1</source>
        <translation>Воспроизведение %1</translation>
    </message>
    <message>
        <source>Opening %1</source>
        <translation>Открытие %1</translation>
    </message>
    <message>
        <source>&amp;Pause</source>
        <translation>&amp;Пауза</translation>
    </message>
    <message>
        <source>&amp;Record</source>
        <translation>&amp;Запись</translation>
    </message>
    <message>
        <source>Record &amp;to:</source>
        <translation>&amp;Файл записи:</translation>
    </message>
    <message>
        <source>Record to:</source>
        <translation>Файл записи:</translation>
    </message>
    <message>
        <source>&amp;Span:</source>
        <translation>Интер&amp;вал:</translation>
    </message>
    <message>
        <source>Span:</source>
        <translation>Интервал:</translation>
    </message>
    <message>
        <source>Filling over time</source>
        <translation>Заполнение во времени</translation>
    </message>
    <message>
        <source>Filling, %</source>
        <translation>Заполнение, %</translation>
    </message>
    <message>
        <source>address %1</source>
        <translation>адрес %1</translation>
    </message>
    <message>
        <source>check error</source>
        <translation>ошибка CRC</translation>
    </message>
    <message>
        <source>sensor fault</source>
        <translation>неисправность датчика</translation>
    </message>
    <message>
        <source>no answer</source>
        <translation>нет ответа</translation>
    </message>
    <message>
        <source>Res&amp;ume</source>
        <translation>Пр&amp;одолжить</translation>
    </message>
    <message>
        <source>Name the file to record to.</source>
        <translation>Укажите файл для записи.</translation>
    </message>
    <message>
        <source>Not recording: %1</source>
        <translation>Запись не идёт: %1</translation>
    </message>
    <message>
        <source>Stop &amp;recording</source>
        <translation>Остановить &amp;запись</translation>
    </message>
    <message numerus="yes">
        <source>Recorded %n records to %1</source>
        <translation>
            <numerusform>Записана %n запись в %1</numerusform>
            <numerusform>Записаны %n записи в %1</numerusform>
            <numerusform>Записано %n записей в %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Recording stopped after %n records: %1</source>
        <translation>
            <numerusform>Запись остановлена после %n записи: %1</numerusform>
            <numerusform>Запись остановлена после %n записей: %1</numerusform>
            <numerusform>Запись остановлена после %n записей: %1</numerusform>
        </translation>
    </message>
    <message numerus="yes">
        <source>Recording to %1: %n records</source>
        <translation>
            <numerusform>Запись в %1: %n запись</numerusform>
            <numerusform>Запись в %1: %n записи</numerusform>
            <numerusform>Запись в %1: %n записей</numerusform>
        </translation>
    </message>
    <message>
        <source>STUCK: the file has taken no record for %1 s, %2 records wait</source>
        <translation>ЗАСТРЯЛА: файл не принял ни одной записи за %1 с, ждут записей: %2</translation>
    </message>
    <message>
        <source>Not recording</source>
        <translation>Запись не идёт</translation>
    </message>
    <message>
        <source>10 min</source>
        <translation>10 мин</translation>
    </message>
    <message>
        <source>1 h</source>
        <translation>1 ч</translation>
    </message>
    <message>
        <source>8 h</source>
        <translation>8 ч</translation>
    </message>
    <message>
        <source>all</source>
        <translation>всё</translation>
    </message>
    <message>
        <source>Connected: %1 (%2)</source>
        <translation>Подключено: %1 (%2)</translation>
    </message>
    <message>
        <source>LINE LOST: %1 (%2): %3; trying it again every %4 s</source>
        <translation>ЛИНИЯ ПОТЕРЯНА: %1 (%2): %3; повторная попытка каждые %4 с</translation>
    </message>
    <message>
        <source>LINE LOST: %1 (%2): %3; not watched any more (--reconnect goes on)</source>
        <translation>ЛИНИЯ ПОТЕРЯНА: %1 (%2): %3; опрос остановлен (с --reconnect он продолжается)</translation>
    </message>
    <message>
        <source>%1 times the recorded pace</source>
        <translation>в %1 раз быстрее записи</translation>
    </message>
    <message>
        <source>as fast as it goes</source>
        <translation>с наибольшей скоростью</translation>
    </message>
    <message>
        <source>Replay of %1: all %2 records shown</source>
        <translation>Воспроизведение %1: показаны все записи (%2)</translation>
    </message>
    <message>
        <source>Replay of %1: %2 of %3 records, %4</source>
        <translation>Воспроизведение %1: %2 из %3 записей, %4</translation>
    </message>
    <message>
        <source>address %1: %2</source>
        <translation>адрес %1: %2</translation>
    </message>
    <message numerus="yes">
        <source>line down or not asked: %n times</source>
        <translation>
            <numerusform>линия отключена или опрос не шёл: %n раз</numerusform>
            <numerusform>линия отключена или опрос не шёл: %n раза</numerusform>
            <numerusform>линия отключена или опрос не шёл: %n раз</numerusform>
        </translation>
    </message>
    <message>
        <source>Not asked:</source>
        <translation>Не опрошено:</translation>
    </message>
</context>
</TS>
