// Sample: telephony from a 1C configuration through the DorvexDll add-in.
// Put the add-in package (DorvexDll.zip) into the common template "ТелефонияDorvex" of type
// "Внешняя компонента"; the package holds the 32-bit and the 64-bit DLL, 1C picks the right one.

Перем Телефония;

Процедура ПодключитьТелефонию() Экспорт

	Если Не ПодключитьВнешнююКомпоненту("ОбщийМакет.ТелефонияDorvex", "Dorvex", ТипВнешнейКомпоненты.Native) Тогда
		Сообщить("Не удалось подключить внешнюю компоненту DorvexDll");
		Возврат;
	КонецЕсли;

	// The object's name is AddIn.<name given above>.<the add-in's extension name>.
	Телефония = Новый("AddIn.Dorvex.ExecExtention");

	// Host, manager port, manager login, secret, the extension whose incoming calls we want.
	// Every parameter is a string: the port too.
	Если Телефония.Инициализировать("192.0.2.1", "5038", "onec", "секрет-из-настроек", "102") Тогда
		Сообщить("Вход на АТС выполнен");
	Иначе
		Сообщить("АТС не приняла вход: проверьте адрес, порт, логин и пароль");
	КонецЕсли;

	// The same method under its English name:
	// Телефония.ExternalEvent("192.0.2.1", "5038", "onec", "секрет-из-настроек", "102");

	// Over TLS (the exchange's TLS port, 5039 by default), with the certificate checked against
	// the system's trusted roots and the name:
	// Телефония.Инициализировать("tls://pbx.example.com", "5039", "onec", "секрет-из-настроек", "102");
	// or, for a self-signed certificate, pinned by its SHA-256 fingerprint:
	// Телефония.Инициализировать("tls://192.0.2.1?sha256=AB:CD:...:EF", "5039", "onec", "секрет-из-настроек", "102");
	// When TLS cannot be set up the value is Ложь and the message window names the reason.

КонецПроцедуры

// Click-to-call: the exchange rings our SIP peer 101, then dials 2002 in context "from-internal".
Процедура Позвонить(Номер) Экспорт

	Попытка
		Телефония.Оригинация("101", Номер, "from-internal");
		// English name; a PJSIP endpoint is given with its technology:
		// Телефония.Originate("PJSIP/101", Номер, "from-internal");
	Исключение
		Сообщить("Звонок не отправлен: " + ОписаниеОшибки());
	КонецПопытки;

КонецПроцедуры

// Incoming calls to extension 102 arrive here (in a managed form or the application module).
Процедура ОбработкаВнешнегоСобытия(Источник, Событие, Данные)

	Если Источник = "Asterisk" И Событие = "New" Тогда
		ПоказатьОповещениеПользователя("Входящий звонок", , "Звонит: " + Данные);
	КонецЕсли;

КонецПроцедуры
